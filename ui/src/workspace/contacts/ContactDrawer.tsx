// One contact in a drawer: its role and phone edited in place, its company and how it is linked,
// the company picker that links it by hand, and the ways out (open the company, write, delete).
import { useQuery } from "@tanstack/react-query";
import { useState, type KeyboardEvent } from "react";
import { Badge, Button, Drawer, SelectField } from "../../kit";
import { permissionGate } from "../permissions";
import { workspaceQueries } from "../queries";
import { ContactsRouter } from "../router";
import { contactsApi, messageOr, type Contact, type ContactCompany } from "./api";
import { addedDate, collapse, FIELD_SLACK, linkSentence, PHONE_MAX, ROLE_MAX } from "./rules";
import { t } from "./texts";

export const HELD_OUT_TEXT = t("drawer.foundByEnrichmentNot");

interface InlineProps {
  label: string;
  value: string | null;
  max: number;
  empty: string;
  blocked: string | null;
  save: (value: string | null) => Promise<void>;
}

/** A value edited in place: Enter or leaving saves, Escape cancels, an unchanged value just closes. */
export function InlineEdit({ label, value, max, empty, blocked, save }: InlineProps) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(value ?? "");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const commit = async () => {
    if (busy) return;
    const next = collapse(text);
    if (next === (value ?? "")) {
      setEditing(false);
      setError(null);
      return;
    }
    if (next.length > max) {
      setError(t("drawer.keepTheToCharacters", { field: label.toLowerCase(), max }));
      return;
    }
    setBusy(true);
    try {
      await save(next === "" ? null : next);
      setEditing(false);
      setError(null);
    } catch (e) {
      setError(messageOr(e, t("drawer.couldNotSaveThe", { field: label.toLowerCase() })));
    } finally {
      setBusy(false);
    }
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") {
      e.preventDefault();
      void commit();
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      setEditing(false);
      setError(null);
    }
  };
  return (
    <div className="kw-ct-field">
      <div className="kw-field-label">{label}</div>
      {editing ? (
        <>
          <input
            className="kw-input"
            aria-label={label}
            autoFocus
            value={text}
            maxLength={max + FIELD_SLACK}
            onChange={(e) => setText(e.target.value)}
            onKeyDown={onKey}
            onBlur={() => void commit()}
          />
          {error && (
            <div role="alert" className="kw-field-error">
              {error}
            </div>
          )}
        </>
      ) : (
        <Button
          className="kw-ct-inline"
          disabledReason={blocked}
          aria-label={t("drawer.edit", { field: label.toLowerCase() })}
          onClick={() => {
            setText(value ?? "");
            setEditing(true);
          }}
        >
          {value ?? <span className="kw-ct-muted">{empty}</span>}
        </Button>
      )}
    </div>
  );
}

export interface ContactDrawerProps {
  contact: Contact | null;
  role: string | null;
  onClose: () => void;
  onChanged: (contact: Contact) => void;
  onDelete: (contact: Contact) => void;
}

export function ContactDrawer({ contact, role, onClose, onChanged, onDelete }: ContactDrawerProps) {
  return (
    <Drawer open={contact !== null} title={contact ? contact.name || contact.email : ""} width={400} onClose={onClose}>
      {contact && (
        <DrawerBody key={contact.id} contact={contact} role={role} onChanged={onChanged} onDelete={onDelete} />
      )}
    </Drawer>
  );
}

const NO_COMPANIES: ContactCompany[] = [];

function DrawerBody({
  contact,
  role,
  onChanged,
  onDelete,
}: Omit<ContactDrawerProps, "contact" | "onClose"> & { contact: Contact }) {
  const companies = useQuery(workspaceQueries.contactCompanies()).data ?? NO_COMPANIES;
  const [linkError, setLinkError] = useState<string | null>(null);
  const editGate = permissionGate(role, "manage:contacts", t("list.editAContact"));
  const linkGate = permissionGate(role, "manage:contacts", t("drawer.linkAContactTo"));
  const deleteGate = permissionGate(role, "manage:contacts", t("list.editAContact"));
  const sendGate = permissionGate(role, "send:email", t("list.sendEmail"));
  const company = contact.company;

  const relink = async (body: { companyId: string | null } | { mode: "auto" }) => {
    setLinkError(null);
    try {
      onChanged(await contactsApi.link(contact.id, body));
    } catch (e) {
      setLinkError(messageOr(e, t("drawer.couldNotSaveThe2")));
    }
  };
  const choices = company && !companies.some((c) => c.id === company.id) ? [company, ...companies] : companies;

  return (
    <div className="kw-ct-drawer">
      <div className="kw-ct-field">
        <div className="kw-field-label">{t("dialogs.email")}</div>
        <div className="kw-selectable">{contact.email}</div>
      </div>
      <InlineEdit
        label={t("drawer.role")}
        value={contact.role}
        max={ROLE_MAX}
        empty={t("drawer.noRoleYet")}
        blocked={editGate}
        save={async (role) => onChanged(await contactsApi.patch(contact.id, { role }))}
      />
      <InlineEdit
        label={t("drawer.phone")}
        value={contact.phone}
        max={PHONE_MAX}
        empty={t("drawer.noPhoneYet")}
        blocked={editGate}
        save={async (phone) => onChanged(await contactsApi.patch(contact.id, { phone }))}
      />
      <div className="kw-ct-field">
        <div className="kw-field-label">{t("list.status")}</div>
        <Badge kind={contact.status === "subscribed" ? "green" : contact.status === "bounced" ? "red" : "gray"}>
          {contact.status}
        </Badge>
      </div>
      <div className="kw-ct-field">
        <div className="kw-field-label">{t("list.added")}</div>
        <div>{addedDate(contact.createdAt)}</div>
      </div>
      {contact.heldOutOfMarketing && <p className="kw-ct-held">{HELD_OUT_TEXT}</p>}

      <div className="kw-ct-company">
        {company && (
          <div className="kw-ct-company-card">
            {company.logoUrl ? (
              <img src={company.logoUrl} alt="" width={32} height={32} />
            ) : (
              <span className="kw-ct-avatar" style={{ background: company.color || "#8b919d" }}>
                {company.mono || company.name.slice(0, 1)}
              </span>
            )}
            <div>
              <div className="kw-ct-name">{company.name}</div>
              <div className="kw-ct-email">{company.domain}</div>
              <div className="kw-ct-role">
                {[company.category, company.city].filter(Boolean).join(" · ") || t("drawer.notEnrichedYet")}
              </div>
              {company.status && <Badge kind={company.status}>{company.status}</Badge>}
            </div>
          </div>
        )}
        <p className="kw-ct-link" data-link={contact.companyLink}>
          {linkSentence(contact.companyLink, contact.email, company?.domain)}
        </p>
        <SelectField
          label={t("list.company")}
          hint={t("drawer.pickACompanyTo")}
          error={linkError ?? undefined}
          value={company?.id ?? ""}
          disabled={linkGate !== null}
          title={linkGate ?? undefined}
          onChange={(e) => void relink({ companyId: e.target.value === "" ? null : e.target.value })}
        >
          <option value="">{t("drawer.noCompany")}</option>
          {choices.map((c) => (
            <option key={c.id} value={c.id}>
              {`${c.name} · ${c.domain}`}
            </option>
          ))}
        </SelectField>
        {(contact.companyLink === "manual" || contact.companyLink === "removed") && (
          <Button disabledReason={linkGate} onClick={() => void relink({ mode: "auto" })}>
            {t("drawer.matchByEmailDomain")}
          </Button>
        )}
      </div>
      <div className="kw-ct-drawer-actions">
        {company && (
          <>
            <Button onClick={() => ContactsRouter.push(`/contacts/companies/${encodeURIComponent(company.id)}`)}>
              {t("drawer.openCompany")}
            </Button>
            <Button
              icon="send"
              disabledReason={sendGate}
              onClick={() =>
                ContactsRouter.push(
                  `/contacts/companies/${encodeURIComponent(company.id)}?write=${encodeURIComponent(contact.id)}`,
                )
              }
            >
              {t("drawer.writeEmail")}
            </Button>
          </>
        )}
        {deleteGate === null && (
          <Button danger icon="trash" onClick={() => onDelete(contact)}>
            {t("drawer.deleteContact")}
          </Button>
        )}
      </div>
    </div>
  );
}
