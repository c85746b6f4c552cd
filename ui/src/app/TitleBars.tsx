// The title area of each desktop look. The window has no frame of its own: a press on a title
// area (not on one of its controls) moves the window.
import type { MouseEvent, ReactNode } from "react";
import { currentWindow } from "../engine/client";
import { IconButton, Logo, SearchInput } from "../kit";
import { translate } from "../texts/translate";

const CONTROLS = "button, input, select, textarea, a, [role='button'], [data-no-drag]";

/** A main-button press on the title area itself starts moving the window; failures change nothing. */
export function startDrag(e: MouseEvent<HTMLElement>): void {
  if (e.button !== 0 || (e.target as Element).closest(CONTROLS)) return;
  currentWindow.startDragging().catch(() => {});
}

/** The mac look: a plain strip to hold and move the window by. */
export function MacTitleStrip({ height = 38 }: { height?: number }) {
  return <div className="kw-titlebar kw-titlebar-mac" style={{ height }} onMouseDown={startDrag} />;
}

/** The win title bar's search field: the target of "/" and of the search menu action there. */
export const WIN_SEARCH_ID = "kw-title-search";

export interface WindowsTitleBarProps {
  railWidth: number;
  /** The search field, when the view has one. */
  search?: { value: string; onChange: (text: string) => void } | null;
}

export function WindowsTitleBar({ railWidth, search }: WindowsTitleBarProps) {
  return (
    <div className="kw-titlebar kw-titlebar-win" onMouseDown={startDrag}>
      <div className="kw-titlebar-win-brand" style={{ width: railWidth }}>
        <Logo size={16} />
        <span>{translate("app.name")}</span>
      </div>
      <div className="kw-titlebar-win-middle">
        {search && (
          <div className="kw-titlebar-win-search">
            <SearchInput
              id={WIN_SEARCH_ID}
              value={search.value}
              onChange={search.onChange}
              placeholder={translate("list.searchMail")}
              aria-label={translate("list.searchMail")}
            />
          </div>
        )}
      </div>
      <div className="kw-caption-buttons">
        <CaptionButton label={translate("window.minimise")} onClick={() => currentWindow.minimize()}>
          <path d="M1 5.5h9" />
        </CaptionButton>
        <CaptionButton label={translate("window.maximise")} onClick={() => currentWindow.toggleMaximize()}>
          <path d="M1.5 1.5h8v8h-8z" />
        </CaptionButton>
        <CaptionButton label={translate("window.close")} close onClick={() => currentWindow.close()}>
          <path d="M1 1l9 9M10 1l-9 9" />
        </CaptionButton>
      </div>
    </div>
  );
}

function CaptionButton({
  label,
  close,
  onClick,
  children,
}: {
  label: string;
  close?: boolean;
  onClick: () => Promise<void>;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      className={`kw-caption${close ? " kw-caption-close" : ""}`}
      aria-label={label}
      title={label}
      onClick={() => void onClick().catch(() => {})}
    >
      <svg
        width="11"
        height="11"
        viewBox="0 0 11 11"
        fill="none"
        stroke="currentColor"
        strokeWidth="1"
        aria-hidden="true"
      >
        {children}
      </svg>
    </button>
  );
}

export interface LinuxHeaderBarProps {
  title: string;
  subtitle?: string;
  /** The full bar of the desk; without them the bar holds only its close button. */
  desk?: {
    sidebarShown: boolean;
    onToggleSidebar: () => void;
    onNewMessage: () => void;
    onSearch: () => void;
    onMainMenu: () => void;
  };
}

export function LinuxHeaderBar({ title, subtitle, desk }: LinuxHeaderBarProps) {
  return (
    <div className="kw-titlebar kw-titlebar-linux" onMouseDown={startDrag}>
      <div className="kw-headerbar-side">
        {desk && (
          <>
            <IconButton
              icon="panel"
              title={translate("window.showSidebar")}
              aria-pressed={desk.sidebarShown}
              className="kw-headerbar-btn"
              onClick={desk.onToggleSidebar}
            />
            <IconButton
              icon="pencil"
              title={translate("action.newMessage")}
              className="kw-headerbar-btn"
              onClick={desk.onNewMessage}
            />
          </>
        )}
      </div>
      <div className="kw-headerbar-title">
        <div className="kw-headerbar-title-main">{title}</div>
        {subtitle ? <div className="kw-headerbar-title-sub">{subtitle}</div> : null}
      </div>
      <div className="kw-headerbar-side kw-headerbar-end">
        {desk && (
          <>
            <IconButton
              icon="search"
              title={translate("action.search")}
              className="kw-headerbar-btn"
              onClick={desk.onSearch}
            />
            <IconButton
              icon="dots2"
              title={translate("window.mainMenu")}
              className="kw-headerbar-btn"
              onClick={desk.onMainMenu}
            />
          </>
        )}
        <button
          type="button"
          className="kw-headerbar-close"
          aria-label={translate("window.close")}
          title={translate("window.close")}
          onClick={() => void currentWindow.close().catch(() => {})}
        >
          <svg
            width="10"
            height="10"
            viewBox="0 0 10 10"
            fill="none"
            stroke="currentColor"
            strokeWidth="1.6"
            strokeLinecap="round"
            aria-hidden="true"
          >
            <path d="M1.5 1.5l7 7M8.5 1.5l-7 7" />
          </svg>
        </button>
      </div>
    </div>
  );
}

/** The title area of the screens before the desk (slides, sign-in), by desk. */
export function ScreenTitleArea({
  desk,
  subtitle,
  railWidth,
}: {
  desk: "mac" | "win" | "linux";
  subtitle: string;
  railWidth: number;
}) {
  if (desk === "win") return <WindowsTitleBar railWidth={railWidth} />;
  if (desk === "linux") return <LinuxHeaderBar title={translate("app.name")} subtitle={subtitle} />;
  return <MacTitleStrip height={40} />;
}
