// The People tab: the workspace's contacts, a page of 25 at a time, with search, the company-link
// and audience filters, selection with its bulk actions, the contact drawer, and the dialogs that
// add, delete, import and group contacts. Its state and reads are useContactsScreen's.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import { Badge, Button, FilterChip, PageHeader, SearchInput } from "../../kit";
import { useWorkspaceUser } from "../user";
import { openWriteToMany } from "../compose";
import { permissionGate } from "../permissions";
import { exportContacts, messageOr, type Contact } from "./api";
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
  CONTENT_INSET,
  countLine,
  counted,
  linkedLine,
  peopleTitle,
  showingLine,
  STATUS_MS,
  usNumber,
} from "./rules";
import { useContactsScreen } from "./useContactsScreen";
import "./contacts.css";
import { translate } from "../../texts/translate";
import { t } from "./texts";

const STATUS_KIND: Record<string, string> = { subscribed: "green", unsubscribed: "gray", bounced: "red" };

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
  const canManage = manageGate(t("list.editAContact")) === null;
  const sendGate = permissionGate(role, "send:email", t("list.sendEmail"));

  const [status, showStatus] = useStatusLine();
  const width = useContentWidth();
  const { params, state, reads, view, act, changed } = useContactsScreen(width, showStatus);
  const { audienceId, page, openId, link } = params;
  const { selected, dialog } = state;
  const { audiences, data, failed } = reads;
  const { items, openContact, audience, selectedContacts, allOnPage, someOnPage } = view;
  const rows = useRef<(HTMLTableRowElement | null)[]>([]);
  const setDialog = (next: typeof dialog) => act({ type: "dialog", dialog: next });
  const toggle = (id: string) => act({ type: "toggle", id });

  const doExport = async () => {
    const gate = manageGate(t("backup.exportContacts"));
    if (gate) return showStatus(gate);
    try {
      const name = await exportContacts("csv", audience?.id ?? null);
      showStatus(t("list.downloaded", { name }));
    } catch (e) {
      showStatus(messageOr(e, t("list.couldNotExportYour")));
    }
  };

  const onRowKey = (e: KeyboardEvent<HTMLTableRowElement>, index: number, contact: Contact) => {
    if (e.target !== e.currentTarget) return;
    const to = rowKeyTarget(e.key, index, items.length);
    if (to !== null) {
      e.preventDefault();
      act({ type: "focus", row: to });
      rows.current[to]?.focus();
      return;
    }
    if ((e.key === "x" || e.key === " ") && canManage) {
      e.preventDefault();
      toggle(contact.id);
    } else if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      act({ type: "open", id: contact.id });
    }
  };

  const { showCompany, showLinkedBy, offset, totalPages } = view;
  const counts = data?.linkCounts;

  return (
    <div className="kw-ct-screen">
      <ContactsTabs active="people" />
      <PageHeader
        title={t("backup.contacts")}
        subtitle={t("list.peopleYouEmailAnd")}
        actions={
          <>
            <Button
              icon="download"
              disabledReason={manageGate(t("backup.exportContacts"))}
              onClick={() => void doExport()}
              title={audience ? t("list.downloadThisAudienceAs") : t("list.downloadEveryContactAs")}
            >
              {t("list.export")}
            </Button>
            <Button
              icon="upload"
              disabledReason={manageGate(t("backup.importContacts"))}
              onClick={() => setDialog({ kind: "import" })}
            >
              {t("list.importCsv")}
            </Button>
            <Button
              variant="primary"
              icon="userplus"
              disabledReason={manageGate(t("list.addAContact"))}
              onClick={() => setDialog({ kind: "add" })}
            >
              {t("list.addContact")}
            </Button>
          </>
        }
      />
      <p className="kw-ct-count">{countLine(audiences?.totalContacts ?? null, audiences?.list.length ?? null)}</p>
      <SearchInput
        value={state.search}
        onChange={(text) => act({ type: "type", text })}
        placeholder={t("list.searchByNameEmail")}
      />
      <p className="kw-ct-help">{t("list.contactsAreLinkedTo")}</p>
      <div className="kw-ct-chips" role="group" aria-label={t("list.companyLink")}>
        <FilterChip pressed={link === ""} count={counts?.all} onClick={() => act({ type: "link", link: null })}>
          {t("list.all")}
        </FilterChip>
        <FilterChip
          pressed={link === "linked"}
          count={counts?.linked}
          onClick={() => act({ type: "link", link: "linked" })}
        >
          {t("list.linked")}
        </FilterChip>
        <FilterChip
          pressed={link === "unlinked"}
          count={counts?.unlinked}
          onClick={() => act({ type: "link", link: "unlinked" })}
        >
          {t("list.notLinked")}
        </FilterChip>
      </div>
      <div className="kw-ct-chips" role="group" aria-label={t("list.audiences")}>
        <FilterChip
          pressed={audienceId === ""}
          count={audiences?.totalContacts ?? data?.totalAll}
          onClick={() => act({ type: "audience", id: null })}
        >
          {t("list.allContacts")}
        </FilterChip>
        {audiences?.list.map((a) => (
          <FilterChip
            key={a.id}
            pressed={a.id === audienceId}
            count={a.count}
            onClick={() => act({ type: "audience", id: a.id })}
          >
            <span className="kw-ct-dot" style={{ background: a.color }} />
            {a.name}
          </FilterChip>
        ))}
        {canManage && (
          <FilterChip pressed={false} onClick={() => setDialog({ kind: "audience", audience: null })}>
            {t("list.newAudience")}
          </FilterChip>
        )}
      </div>
      {audience && (
        <div className="kw-ct-audience-line">
          {sendGate === null && audience.count > 0 && (
            <Button icon="send" onClick={() => openWriteToMany({ audienceId: audience.id }, audience.name)}>
              {t("list.writeToEveryoneHere")}
            </Button>
          )}
          <Button
            icon="pencil"
            disabledReason={manageGate(t("list.editAContact"))}
            onClick={() => setDialog({ kind: "audience", audience })}
          >
            {t("list.rename")}
          </Button>
          <Button
            icon="trash"
            danger
            disabledReason={manageGate(t("list.editAContact"))}
            onClick={() => setDialog({ kind: "deleteAudience", audience })}
          >
            {t("list.deleteAudience")}
          </Button>
        </div>
      )}
      {status && (
        <p className="kw-ct-status" role="status">
          {status}
        </p>
      )}
      {selected.size > 0 && (
        <div className="kw-ct-bulk" role="toolbar" aria-label={t("list.selectedContacts")}>
          <strong>{t("list.selected", { count: usNumber(selected.size) })}</strong>
          <Button
            icon="send"
            disabledReason={sendGate}
            onClick={() => openWriteToMany({ contactIds: [...selected] }, peopleTitle(selected.size))}
          >
            {t("list.writeEmail")}
          </Button>
          <Button
            disabledReason={manageGate(t("list.editAContact"))}
            onClick={() => setDialog({ kind: "pick", mode: "add" })}
          >
            {t("list.addToAudience")}
          </Button>
          <Button
            disabledReason={manageGate(t("list.editAContact"))}
            onClick={() => setDialog({ kind: "pick", mode: "remove" })}
          >
            {t("list.removeFromAudience")}
          </Button>
          <Button
            danger
            disabledReason={manageGate(t("list.editAContact"))}
            onClick={() => setDialog({ kind: "delete", contacts: selectedContacts })}
          >
            {t("list.delete")}
          </Button>
          <Button onClick={() => act({ type: "clearSelection" })}>{t("list.clearSelection")}</Button>
        </div>
      )}
      {failed ? (
        <div className="kw-ct-failed" role="alert">
          <p>{t("list.couldNotLoadContacts")}</p>
          <Button onClick={() => act({ type: "again" })}>{translate("action.retry")}</Button>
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
                      aria-label={t("list.selectEveryContactOn")}
                      checked={allOnPage}
                      ref={(el) => {
                        if (el) el.indeterminate = someOnPage && !allOnPage;
                      }}
                      onChange={() => act({ type: "selectPage", ids: items.map((c) => c.id) })}
                    />
                  </th>
                )}
                <th aria-label={t("list.avatar")} />
                <th>{t("list.contact")}</th>
                {showCompany && <th>{t("list.company")}</th>}
                {showLinkedBy && <th>{t("list.linkedBy")}</th>}
                <th>{t("list.audiences")}</th>
                <th>{t("list.status")}</th>
                <th>{t("list.added")}</th>
              </tr>
            </thead>
            <tbody role="list" aria-label={t("backup.contacts")}>
              {items.map((c, i) => (
                <tr
                  key={c.id}
                  role="listitem"
                  ref={(el) => {
                    rows.current[i] = el;
                  }}
                  tabIndex={i === view.tabRow ? 0 : -1}
                  aria-label={c.name || c.email}
                  aria-selected={selected.has(c.id)}
                  className={c.id === openId ? "kw-ct-open" : undefined}
                  onClick={(e) => {
                    if ((e.target as Element).closest("input")) return;
                    act({ type: "open", id: c.id, row: i });
                  }}
                  onKeyDown={(e) => onRowKey(e, i, c)}
                >
                  {canManage && (
                    <td className="kw-ct-check">
                      <input
                        type="checkbox"
                        aria-label={t("list.select", { name: c.name || c.email })}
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
                        t("list.emailDomain")
                      ) : c.companyLink === "manual" ? (
                        t("list.byHand")
                      ) : (
                        <span className="kw-ct-amber">{t("list.notLinked2")}</span>
                      )}
                    </td>
                  )}
                  <td>
                    {c.audiences.length === 0
                      ? t("list.none")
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
              <Button disabled={page <= 1} onClick={() => act({ type: "page", page: page - 1 })}>
                {t("list.previous")}
              </Button>
              <span>{t("list.page", { page, totalPages })}</span>
              <Button disabled={page >= totalPages} onClick={() => act({ type: "page", page: page + 1 })}>
                {t("list.next")}
              </Button>
            </span>
          )}
        </div>
      )}

      <ContactDrawer
        contact={openContact}
        role={role}
        onClose={() => act({ type: "open", id: null })}
        onChanged={changed}
        onDelete={(c) => setDialog({ kind: "delete", contacts: [c] })}
      />
      <AddContactDialog
        open={dialog?.kind === "add"}
        audiences={audiences?.list ?? []}
        selectedAudienceId={audienceId || null}
        onClose={() => setDialog(null)}
        onAdded={(text, keepFilter) => act({ type: "added", status: text, keepFilter })}
      />
      <ContactImportDialog
        open={dialog?.kind === "import"}
        audiences={audiences?.list ?? []}
        onClose={(text) => act({ type: "imported", status: text })}
      />
      <AudiencePickerDialog
        open={dialog?.kind === "pick"}
        mode={dialog?.kind === "pick" ? dialog.mode : "add"}
        audiences={audiences?.list ?? []}
        contactIds={[...selected]}
        onClose={() => setDialog(null)}
        onDone={(text) => act({ type: "changed", status: text })}
      />
      <AudienceDialog
        open={dialog?.kind === "audience"}
        audience={dialog?.kind === "audience" ? dialog.audience : null}
        audienceCount={audiences?.list.length ?? 0}
        onClose={() => setDialog(null)}
        onSaved={(text) => act({ type: "changed", status: text })}
      />
      <DeleteAudienceDialog
        audience={dialog?.kind === "deleteAudience" ? dialog.audience : null}
        onClose={() => setDialog(null)}
        onDeleted={(a, text) => act({ type: "audienceDeleted", status: text, chosen: a.id === audienceId })}
      />
      <DeleteContactsDialog
        contacts={dialog?.kind === "delete" ? dialog.contacts : null}
        onClose={() => setDialog(null)}
        onDeleted={(n) =>
          act({ type: "contactsDeleted", status: t("list.deleted", { n: counted(n, "contact", "contacts") }) })
        }
      />
    </div>
  );
}

export default ContactsScreen;
