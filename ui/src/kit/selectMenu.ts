// Replaces the native popup of every single-choice select on the page with a menu in the page's
// own look. The select stays the source of truth: choosing writes its value and fires "change".
// It stays the focused element too: the menu is a list box that the select (a combo box) controls,
// with the highlighted option as its active descendant.
import { placeSelectMenu } from "./place";

let menus = 0;

function qualifies(el: EventTarget | null): el is HTMLSelectElement {
  return el instanceof HTMLSelectElement && !el.multiple && !el.disabled && el.size <= 1;
}

interface OpenMenu {
  select: HTMLSelectElement;
  menu: HTMLElement;
  options: HTMLOptionElement[];
  rows: HTMLElement[];
  highlight: number;
  close: () => void;
}

const valueSetter = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value")?.set;

function choose(select: HTMLSelectElement, value: string) {
  // Through the prototype's setter, so frameworks that track the value see a real change.
  if (valueSetter) valueSetter.call(select, value);
  else select.value = value;
  select.dispatchEvent(new Event("change", { bubbles: true }));
}

/** Installs the menu on a document; returns the function that removes it. */
export function installSelectMenu(doc: Document = document): () => void {
  const win = doc.defaultView!;
  let open: OpenMenu | null = null;

  const move = (step: number) => {
    if (!open) return;
    const n = open.options.length;
    for (let i = 1; i <= n; i++) {
      const next = (((open.highlight + step * i) % n) + n) % n;
      if (!open.options[next].disabled) {
        setHighlight(next);
        return;
      }
    }
  };
  const setHighlight = (i: number) => {
    if (!open) return;
    open.rows.forEach((r, j) => r.setAttribute("aria-selected", String(j === i)));
    open.highlight = i;
    const row = open.rows[i];
    if (row) open.select.setAttribute("aria-activedescendant", row.id);
    else open.select.removeAttribute("aria-activedescendant");
    row?.scrollIntoView?.({ block: "nearest" });
  };

  const openFor = (select: HTMLSelectElement) => {
    open?.close();
    const menu = doc.createElement("div");
    const menuId = `kw-select-menu-${++menus}`;
    menu.id = menuId;
    menu.className = "kw-select-menu";
    menu.setAttribute("role", "listbox");
    const label = select.getAttribute("aria-label") ?? select.labels?.[0]?.textContent ?? "";
    if (label) menu.setAttribute("aria-label", label);
    const options: HTMLOptionElement[] = [];
    const rows: HTMLElement[] = [];
    const addOption = (opt: HTMLOptionElement) => {
      const row = doc.createElement("div");
      row.className = "kw-select-option";
      row.id = `${menuId}-${options.length}`;
      row.setAttribute("role", "option");
      row.textContent = opt.label || opt.text;
      if (opt.disabled) row.setAttribute("aria-disabled", "true");
      const index = options.length;
      row.addEventListener("mousedown", (e) => {
        e.preventDefault();
        if (opt.disabled) return;
        const s = select;
        open?.close();
        choose(s, opt.value);
      });
      row.addEventListener("mousemove", () => !opt.disabled && setHighlight(index));
      options.push(opt);
      rows.push(row);
      menu.appendChild(row);
    };
    for (const child of [...select.children]) {
      if (child instanceof HTMLOptGroupElement) {
        const head = doc.createElement("div");
        head.className = "kw-select-group";
        head.setAttribute("role", "presentation");
        head.textContent = child.label;
        menu.appendChild(head);
        [...child.children].forEach((o) => o instanceof HTMLOptionElement && addOption(o));
      } else if (child instanceof HTMLOptionElement) addOption(child);
    }
    const r = select.getBoundingClientRect();
    const p = placeSelectMenu(
      { left: r.left, top: r.top, width: r.width, height: r.height },
      { width: win.innerWidth, height: win.innerHeight },
    );
    Object.assign(menu.style, {
      left: `${p.left}px`,
      width: `${p.width}px`,
      maxHeight: `${p.maxHeight}px`,
      ...(p.above ? { bottom: `${p.bottom}px` } : { top: `${p.top}px` }),
    });
    menu.dataset.placement = p.above ? "above" : "below";
    doc.body.appendChild(menu);
    select.setAttribute("aria-expanded", "true");
    select.setAttribute("aria-controls", menuId);
    const close = () => {
      menu.remove();
      select.setAttribute("aria-expanded", "false");
      select.removeAttribute("aria-controls");
      select.removeAttribute("aria-activedescendant");
      if (open?.menu === menu) open = null;
    };
    open = { select, menu, options, rows, highlight: -1, close };
    setHighlight(Math.max(0, select.selectedIndex));
  };

  const onMouseDown = (e: MouseEvent) => {
    if (open && !open.menu.contains(e.target as Node)) {
      const same = open.select === e.target;
      open.close();
      if (same) {
        e.preventDefault();
        return;
      }
    }
    if (e.button === 0 && qualifies(e.target)) {
      e.preventDefault();
      e.target.focus();
      openFor(e.target);
    }
  };
  const onKeyDown = (e: KeyboardEvent) => {
    if (open) {
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        move(e.key === "ArrowDown" ? 1 : -1);
      } else if (e.key === "Enter" || e.key === " ") {
        e.preventDefault();
        const { select, options, highlight } = open;
        open.close();
        if (options[highlight] && !options[highlight].disabled) choose(select, options[highlight].value);
      } else if (e.key === "Escape" || e.key === "Tab") {
        if (e.key === "Escape") {
          e.preventDefault();
          e.stopPropagation();
        }
        open.close();
      }
      return;
    }
    if ((e.key === " " || e.key === "Enter") && qualifies(e.target)) {
      e.preventDefault();
      openFor(e.target);
    }
  };
  const onResize = () => open?.close();
  // A scroll anywhere but inside the menu moves the select away from the menu placed beside it.
  const onScroll = (e: Event) => {
    if (open && !(e.target instanceof Node && open.menu.contains(e.target))) open.close();
  };

  doc.addEventListener("mousedown", onMouseDown, true);
  doc.addEventListener("keydown", onKeyDown, true);
  doc.addEventListener("scroll", onScroll, true);
  win.addEventListener("resize", onResize);
  return () => {
    open?.close();
    doc.removeEventListener("mousedown", onMouseDown, true);
    doc.removeEventListener("keydown", onKeyDown, true);
    doc.removeEventListener("scroll", onScroll, true);
    win.removeEventListener("resize", onResize);
  };
}
