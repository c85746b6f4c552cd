// The People tab: the workspace's contacts, a page of 25 at a time, with search, the company-link
// and audience filters, selection with its bulk actions, the contact drawer, and the dialogs that
// add, delete, import and group contacts. Loads abort the one before; only the newest applies.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import { Badge, Button, FilterChip, PageHeader, SearchInput } from "../../kit";
import { useWorkspaceUser } from "../user";
import { openWriteToMany } from "../compose";
import { permissionGate } from "../permissions";
import { codecs, UrlParam } from "../router";
import {
  contactsApi,
  exportContacts,
  messageOr,
  type Audience,
  type Contact,
  type ContactsPage,
  type LinkFilter,
} from "./api";
import { ContactDrawer } from "./ContactDrawer";
import { ContactImportDialog } from "./ContactImportDialog";
import { ContactsTabs } from "./ContactsTabs";
import {
  AddContactDialog,
  AudienceDialog,
  AudiencePickerDialog,
  DeleteAudienceDialog,
  DeleteContactsDialog,
} from "./dialogs";
import {
  addedDate,
  avatarColor,
  avatarInitials,
  COMPANY_COLUMN_MIN,
  CONTENT_INSET,
  countLine,
  counted,
  LINKED_BY_COLUMN_MIN,
  linkedLine,
  PAGE_SIZE,
  peopleTitle,
  SEARCH_SETTLE_MS,
  showingLine,
  STATUS_MS,
  usNumber,
} from "./rules";
import "./contacts.css";
import { toggledInSet } from "../../app/stored";

const STATUS_KIND: Record<string, string> = { subscribed: "green", unsubscribed: "gray", bounced: "red" };
const linkCodec = codecs.oneOf<LinkFilter | "">(["linked", "unlinked"]);

/** The content's width (the window's less the rails), following resizes. */
export function useContentWidth(): number {
  const [width, setWidth] = useState(() => window.innerWidth - CONTENT_INSET);
  useEffect(() => {
    const on = () => setWidth(window.innerWidth - CONTENT_INSET);
    window.addEventListener("resize", on);
    return () => window.removeEventListener("resize", on);
  }, []);
  return width;
}

/** A line that shows each result for 6 s. */
export function useStatusLine(): [string | null, (text: string) => void] {
  const [status, setStatus] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const show = useCallback((text: string) => {
    if (timer.current !== null) clearTimeout(timer.current);
    setStatus(text);
    timer.current = setTimeout(() => setStatus(null), STATUS_MS);
  }, []);
  useEffect(() => () => void (timer.current !== null && clearTimeout(timer.current)), []);
  return [status, show];
}

type Dialog =
  | { kind: "add" }
  | { kind: "import" }
  | { kind: "pick"; mode: "add" | "remove" }
  | { kind: "audience"; audience: Audience | null }
  | { kind: "deleteAudience"; audience: Audience }
  | { kind: "delete"; contacts: Contact[] }
  | null;

/** The row the keys move to from `index` among `count` rows; null for a key that does not move. */
export function rowKeyTarget(key: string, index: number, count: number): number | null {
  if (count === 0) return null;
  switch (key) {
    case "ArrowDown":
    case "j":
      return Math.min(count - 1, index + 1);
    case "ArrowUp":
    case "k":
      return Math.max(0, index - 1);
    case "Home":
      return 0;
    case "End":
      return count - 1;
    default:
      return null;
  }
}

export function ContactsScreen() {
  const user = useWorkspaceUser();
  const role = user?.role ?? null;
  const manageGate = (action: string) => permissionGate(role, "manage:contacts", action);
  const canManage = manageGate("edit a contact") === null;
  const sendGate = permissionGate(role, "send:email", "send email");

  const [audienceId, setAudienceId] = UrlParam<string>("audience", "", codecs.id);
  const [page, setPage] = UrlParam<number>("page", 1, codecs.page);
  const [q, setQ] = UrlParam<string>("q", "", codecs.search);
  const [openId, setOpenId] = UrlParam<string>("open", "", codecs.id);
  const [link, setLink] = UrlParam<LinkFilter | "">("link", "", linkCodec);

  const [search, setSearch] = useState(q);
  const [audiences, setAudiences] = useState<{ list: Audience[]; totalContacts: number } | null>(null);
  const [data, setData] = useState<ContactsPage | null>(null);
  const [failed, setFailed] = useState(false);
  const [reload, setReload] = useState(0);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [dialog, setDialog] = useState<Dialog>(null);
  const [focusRow, setFocusRow] = useState(0);
  const [status, showStatus] = useStatusLine();
  const width = useContentWidth();
  const loads = useRef(0);
  const rows = useRef<(HTMLTableRowElement | null)[]>([]);

  // 1-3: one load at a time; the audiences answer may send the list back to page 1 of everyone.
  useEffect(() => {
    const ticket = ++loads.current;
    const abort = new AbortController();
    const current = () => ticket === loads.current && !abort.signal.aborted;
    let stopped = false;
    contactsApi
      .audiences(abort.signal)
      .then((a) => {
        if (!current()) return;
        setAudiences({ list: a.audiences, totalContacts: a.totalContacts });
        if (audienceId !== "" && !a.audiences.some((x) => x.id === audienceId)) {
          stopped = true;
          setAudienceId(null);
          setPage(null);
          setReload((n) => n + 1);
        }
      })
      .catch(() => {});
    contactsApi
      .list({ audienceId: audienceId || null, q, companyLink: link || null, page, pageSize: PAGE_SIZE }, abort.signal)
      .then((answer) => {
        if (!current() || stopped) return;
        setFailed(false);
        setData(answer);
        const last = Math.max(1, answer.totalPages);
        if (page > last) setPage(last);
      })
      .catch((e: unknown) => {
        if (!current() || (e instanceof DOMException && e.name === "AbortError")) return;
        setFailed(true);
      });
    return () => abort.abort();
    // The setters are stable; a load follows the parameters and explicit reloads only.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [audienceId, page, q, link, reload]);

  // 5: the search applies after 200 ms of quiet.
  useEffect(() => {
    if (search.trim() === q) return;
    const t = setTimeout(() => {
      setQ(search.trim());
      setPage(null);
      setSelected(new Set());
    }, SEARCH_SETTLE_MS);
    return () => clearTimeout(t);
  }, [search, q, setQ, setPage]);

  // 6: the drawer closes when its contact is not on the loaded page.
  const items = data?.items ?? [];
  const openContact = openId === "" ? null : (items.find((c) => c.id === openId) ?? null);
  useEffect(() => {
    if (data !== null && openId !== "" && !data.items.some((c) => c.id === openId)) setOpenId(null);
  }, [data, openId, setOpenId]);

  const audience = audiences?.list.find((a) => a.id === audienceId) ?? null;
  const again = (toFirst = false) => {
    if (toFirst) setPage(null);
    setReload((n) => n + 1);
  };
  const chooseAudience = (id: string | null) => {
    setAudienceId(id);
    setPage(null);
    setSelected(new Set());
  };
  const chooseLink = (next: LinkFilter | null) => {
    setLink(next);
    setPage(null);
    setSelected(new Set());
  };
  const toggle = (id: string) => setSelected((s) => toggledInSet(s, id));
  const selectedContacts = items.filter((c) => selected.has(c.id));
  const allOnPage = items.length > 0 && items.every((c) => selected.has(c.id));
  const someOnPage = items.some((c) => selected.has(c.id));

  const doExport = async () => {
    const gate = manageGate("export contacts");
    if (gate) return showStatus(gate);
    try {
      const name = await exportContacts("csv", audience?.id ?? null);
      showStatus(`Downloaded ${name}.`);
    } catch (e) {
      showStatus(messageOr(e, "Could not export your contacts."));
    }
  };

  const onRowKey = (e: KeyboardEvent<HTMLTableRowElement>, index: number, contact: Contact) => {
    if (e.target !== e.currentTarget) return;
    const to = rowKeyTarget(e.key, index, items.length);
    if (to !== null) {
      e.preventDefault();
      setFocusRow(to);
      rows.current[to]?.focus();
      return;
    }
    if ((e.key === "x" || e.key === " ") && canManage) {
      e.preventDefault();
      toggle(contact.id);
    } else if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      setOpenId(contact.id);
    }
  };

  const showCompany = width >= COMPANY_COLUMN_MIN;
  const showLinkedBy = width >= LINKED_BY_COLUMN_MIN;
  const offset = ((data?.page ?? page) - 1) * PAGE_SIZE;
  const counts = data?.linkCounts;
  const totalPages = data?.totalPages ?? 0;

  return (
    <div className="kw-ct-screen">
      <ContactsTabs active="people" />
      <PageHeader
        title="Contacts"
        subtitle="People you email and the companies they work at · company profiles fill in the personal details of every email"
        actions={
          <>
            <Button
              icon="download"
              disabledReason={manageGate("export contacts")}
              onClick={() => void doExport()}
              title={audience ? "Download this audience as CSV" : "Download every contact as CSV"}
            >
              Export
            </Button>
            <Button
              icon="upload"
              disabledReason={manageGate("import contacts")}
              onClick={() => setDialog({ kind: "import" })}
            >
              Import CSV
            </Button>
            <Button
              variant="primary"
              icon="userplus"
              disabledReason={manageGate("add a contact")}
              onClick={() => setDialog({ kind: "add" })}
            >
              Add contact
            </Button>
          </>
        }
      />
      <p className="kw-ct-count">{countLine(audiences?.totalContacts ?? null, audiences?.list.length ?? null)}</p>
      <SearchInput value={search} onChange={setSearch} placeholder="Search by name, email, role or company…" />
      <p className="kw-ct-help">
        Contacts are linked to a company when their email domain matches its domain or its main domain. Personal
        addresses stay unlinked until you pick a company.
      </p>
      <div className="kw-ct-chips" role="group" aria-label="Company link">
        <FilterChip pressed={link === ""} count={counts?.all} onClick={() => chooseLink(null)}>
          All
        </FilterChip>
        <FilterChip pressed={link === "linked"} count={counts?.linked} onClick={() => chooseLink("linked")}>
          Linked
        </FilterChip>
        <FilterChip pressed={link === "unlinked"} count={counts?.unlinked} onClick={() => chooseLink("unlinked")}>
          Not linked
        </FilterChip>
      </div>
      <div className="kw-ct-chips" role="group" aria-label="Audiences">
        <FilterChip
          pressed={audienceId === ""}
          count={audiences?.totalContacts ?? data?.totalAll}
          onClick={() => chooseAudience(null)}
        >
          All contacts
        </FilterChip>
        {audiences?.list.map((a) => (
          <FilterChip key={a.id} pressed={a.id === audienceId} count={a.count} onClick={() => chooseAudience(a.id)}>
            <span className="kw-ct-dot" style={{ background: a.color }} />
            {a.name}
          </FilterChip>
        ))}
        {canManage && (
          <FilterChip pressed={false} onClick={() => setDialog({ kind: "audience", audience: null })}>
            + New audience
          </FilterChip>
        )}
      </div>
      {audience && (
        <div className="kw-ct-audience-line">
          {sendGate === null && audience.count > 0 && (
            <Button icon="send" onClick={() => openWriteToMany({ audienceId: audience.id }, audience.name)}>
              Write to everyone here
            </Button>
          )}
          <Button
            icon="pencil"
            disabledReason={manageGate("edit a contact")}
            onClick={() => setDialog({ kind: "audience", audience })}
          >
            Rename
          </Button>
          <Button
            icon="trash"
            danger
            disabledReason={manageGate("edit a contact")}
            onClick={() => setDialog({ kind: "deleteAudience", audience })}
          >
            Delete audience
          </Button>
        </div>
      )}
      {status && (
        <p className="kw-ct-status" role="status">
          {status}
        </p>
      )}
      {selected.size > 0 && (
        <div className="kw-ct-bulk" role="toolbar" aria-label="Selected contacts">
          <strong>{usNumber(selected.size)} selected</strong>
          <Button
            icon="send"
            disabledReason={sendGate}
            onClick={() => openWriteToMany({ contactIds: [...selected] }, peopleTitle(selected.size))}
          >
            Write email…
          </Button>
          <Button
            disabledReason={manageGate("edit a contact")}
            onClick={() => setDialog({ kind: "pick", mode: "add" })}
          >
            Add to audience…
          </Button>
          <Button
            disabledReason={manageGate("edit a contact")}
            onClick={() => setDialog({ kind: "pick", mode: "remove" })}
          >
            Remove from audience…
          </Button>
          <Button
            danger
            disabledReason={manageGate("edit a contact")}
            onClick={() => setDialog({ kind: "delete", contacts: selectedContacts })}
          >
            Delete…
          </Button>
          <Button onClick={() => setSelected(new Set())}>Clear selection</Button>
        </div>
      )}
      {failed ? (
        <div className="kw-ct-failed" role="alert">
          <p>Could not load contacts. Check that the API is running.</p>
          <Button onClick={() => again()}>Try again</Button>
        </div>
      ) : (
        <div className="kw-ct-table-box">
          <table className="kw-table kw-ct-table">
            <thead>
              <tr>
                {canManage && (
                  <th className="kw-ct-check">
                    <input
                      type="checkbox"
                      aria-label="Select every contact on this page"
                      checked={allOnPage}
                      ref={(el) => {
                        if (el) el.indeterminate = someOnPage && !allOnPage;
                      }}
                      onChange={() => setSelected(allOnPage ? new Set() : new Set(items.map((c) => c.id)))}
                    />
                  </th>
                )}
                <th aria-label="Avatar" />
                <th>Contact</th>
                {showCompany && <th>Company</th>}
                {showLinkedBy && <th>Linked by</th>}
                <th>Audiences</th>
                <th>Status</th>
                <th>Added</th>
              </tr>
            </thead>
            <tbody role="list" aria-label="Contacts">
              {items.map((c, i) => (
                <tr
                  key={c.id}
                  role="listitem"
                  ref={(el) => {
                    rows.current[i] = el;
                  }}
                  tabIndex={i === Math.min(focusRow, items.length - 1) ? 0 : -1}
                  aria-label={c.name || c.email}
                  aria-selected={selected.has(c.id)}
                  className={c.id === openId ? "kw-ct-open" : undefined}
                  onClick={(e) => {
                    if ((e.target as Element).closest("input")) return;
                    setFocusRow(i);
                    setOpenId(c.id);
                  }}
                  onKeyDown={(e) => onRowKey(e, i, c)}
                >
                  {canManage && (
                    <td className="kw-ct-check">
                      <input
                        type="checkbox"
                        aria-label={`Select ${c.name || c.email}`}
                        checked={selected.has(c.id)}
                        onChange={() => toggle(c.id)}
                        tabIndex={-1}
                      />
                    </td>
                  )}
                  <td>
                    <span className="kw-ct-avatar" style={{ background: avatarColor(offset, i) }} aria-hidden="true">
                      {avatarInitials(c.name || c.email)}
                    </span>
                  </td>
                  <td>
                    <div className="kw-ct-name kw-ellipsis" title={c.name}>
                      {c.name}
                    </div>
                    {c.role && (
                      <div className="kw-ct-role kw-ellipsis" title={c.role}>
                        {c.role}
                      </div>
                    )}
                    <div className="kw-ct-email kw-ellipsis" title={c.email}>
                      {c.email}
                    </div>
                  </td>
                  {showCompany && <td>{c.company?.name ?? ""}</td>}
                  {showLinkedBy && (
                    <td>
                      {c.companyLink === "domain" ? (
                        "Email domain"
                      ) : c.companyLink === "manual" ? (
                        "By hand"
                      ) : (
                        <span className="kw-ct-amber">not linked</span>
                      )}
                    </td>
                  )}
                  <td>
                    {c.audiences.length === 0
                      ? "None"
                      : c.audiences
                          .slice(0, 2)
                          .map((a) => a.name)
                          .join(", ") + (c.audiences.length > 2 ? ` +${c.audiences.length - 2}` : "")}
                  </td>
                  <td>
                    <Badge kind={STATUS_KIND[c.status] ?? "gray"}>{c.status}</Badge>
                  </td>
                  <td>{addedDate(c.createdAt)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      {data && (
        <div className="kw-ct-footer">
          <span>{showingLine(data.page || page, items.length, data.total, audience?.name ?? null)}</span>
          <span>{linkedLine(data.linkedAll, data.totalAll)}</span>
          {totalPages > 1 && (
            <span className="kw-ct-pages">
              <Button disabled={page <= 1} onClick={() => setPage(page - 1 <= 1 ? null : page - 1)}>
                Previous
              </Button>
              <span>
                Page {page} / {totalPages}
              </span>
              <Button disabled={page >= totalPages} onClick={() => setPage(page + 1)}>
                Next
              </Button>
            </span>
          )}
        </div>
      )}

      <ContactDrawer
        contact={openContact}
        role={role}
        onClose={() => setOpenId(null)}
        onChanged={(c) => setData((d) => (d ? { ...d, items: d.items.map((x) => (x.id === c.id ? c : x)) } : d))}
        onDelete={(c) => setDialog({ kind: "delete", contacts: [c] })}
      />
      <AddContactDialog
        open={dialog?.kind === "add"}
        audiences={audiences?.list ?? []}
        selectedAudienceId={audienceId || null}
        onClose={() => setDialog(null)}
        onAdded={(text, keepFilter) => {
          setDialog(null);
          showStatus(text);
          if (!keepFilter) setAudienceId(null);
          again(true);
        }}
      />
      <ContactImportDialog
        open={dialog?.kind === "import"}
        audiences={audiences?.list ?? []}
        onClose={(text) => {
          setDialog(null);
          if (text !== null) {
            showStatus(text);
            again(true);
          }
        }}
      />
      <AudiencePickerDialog
        open={dialog?.kind === "pick"}
        mode={dialog?.kind === "pick" ? dialog.mode : "add"}
        audiences={audiences?.list ?? []}
        contactIds={[...selected]}
        onClose={() => setDialog(null)}
        onDone={(text) => {
          setDialog(null);
          showStatus(text);
          again();
        }}
      />
      <AudienceDialog
        open={dialog?.kind === "audience"}
        audience={dialog?.kind === "audience" ? dialog.audience : null}
        audienceCount={audiences?.list.length ?? 0}
        onClose={() => setDialog(null)}
        onSaved={(text) => {
          setDialog(null);
          showStatus(text);
          again();
        }}
      />
      <DeleteAudienceDialog
        audience={dialog?.kind === "deleteAudience" ? dialog.audience : null}
        onClose={() => setDialog(null)}
        onDeleted={(a, text) => {
          setDialog(null);
          showStatus(text);
          if (a.id === audienceId) chooseAudience(null);
          again();
        }}
      />
      <DeleteContactsDialog
        contacts={dialog?.kind === "delete" ? dialog.contacts : null}
        onClose={() => setDialog(null)}
        onDeleted={(n) => {
          setDialog(null);
          setOpenId(null);
          setSelected(new Set());
          showStatus(`${counted(n, "contact", "contacts")} deleted.`);
          again(true);
        }}
      />
    </div>
  );
}

export default ContactsScreen;
