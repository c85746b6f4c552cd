// The editor's logo field: upload an image, take one from an address (the service downloads it
// once), or remove it. Each change is saved at once, apart from Save profile.
import { useState } from "react";
import { Button } from "../../kit";
import { companiesApi, messageOf } from "./api";
import { shortDate, type Company, type CompanyLogo as Logo } from "./model";
import { CompanyLogo } from "./parts";
import { t } from "./texts";

export const LOGO_TYPES = ["image/png", "image/jpeg", "image/webp", "image/gif", "image/svg+xml"] as const;
export const MAX_LOGO_BYTES = 524288;

/** Why a picked file is refused before any request, or null. */
export function logoFileProblem(file: { type: string; size: number }): string | null {
  if (file.type !== "" && !(LOGO_TYPES as readonly string[]).includes(file.type)) return t("logo.badType");
  if (file.size > MAX_LOGO_BYTES) return t("logo.tooBig");
  return null;
}

const hostOf = (address: string) => {
  try {
    return new URL(address).host || address;
  } catch {
    return address;
  }
};

/** Where the shown logo came from. */
export function logoProvenance(logo: Logo | null | undefined): string {
  if (!logo) return t("logo.none");
  const date = shortDate(logo.updatedAt) ?? "";
  if (logo.source === "enrich" && logo.sourceUrl) return t("logo.fromEnrich", { host: hostOf(logo.sourceUrl), date });
  if (logo.source === "url") return t("logo.fromUrl", { host: hostOf(logo.sourceUrl ?? logo.url), date });
  return t("logo.uploaded", { date });
}

function readDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () =>
      typeof reader.result === "string" ? resolve(reader.result) : reject(new Error("unreadable"));
    reader.onerror = () => reject(reader.error ?? new Error("unreadable"));
    reader.readAsDataURL(file);
  });
}

export function LogoField({ company, onChange }: { company: Company; onChange: (c: Company) => void }) {
  const [logo, setLogo] = useState<Logo | null>(company.logo);
  const [urlOpen, setUrlOpen] = useState(false);
  const [url, setUrl] = useState("");
  const [note, setNote] = useState<{ error: boolean; text: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const done = (c: Company, text: string) => {
    setLogo(c.logo);
    onChange(c);
    setNote({ error: false, text });
  };

  const upload = async (file: File | null) => {
    if (!file) return;
    const problem = logoFileProblem(file);
    if (problem) {
      setNote({ error: true, text: problem });
      return;
    }
    let data: string;
    try {
      data = await readDataUrl(file);
    } catch {
      setNote({ error: true, text: t("logo.readFailed") });
      return;
    }
    setBusy(true);
    try {
      const c = await companiesApi.uploadLogo(company.id, {
        base64: data.slice(data.indexOf(",") + 1),
        mimeType: file.type || "application/octet-stream",
        name: file.name,
      });
      done(c, t("logo.saved"));
    } catch (e) {
      setNote({ error: true, text: messageOf(e, t("logo.uploadFailed")) });
    } finally {
      setBusy(false);
    }
  };

  const fromUrl = async () => {
    const typed = url.trim();
    if (typed === "") {
      setNote({ error: true, text: t("logo.urlRequired") });
      return;
    }
    setBusy(true);
    try {
      const c = await companiesApi.logoFromUrl(company.id, typed);
      done(c, t("logo.downloaded", { host: hostOf(c.logo?.sourceUrl ?? typed) }));
      setUrl("");
      setUrlOpen(false);
    } catch (e) {
      setNote({ error: true, text: messageOf(e, t("logo.urlFailed")) });
    } finally {
      setBusy(false);
    }
  };

  const remove = async () => {
    setBusy(true);
    try {
      done(await companiesApi.removeLogo(company.id), t("logo.removed"));
    } catch {
      setNote({ error: true, text: t("logo.removeFailed") });
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="kw-co-logo-field">
      <CompanyLogo company={{ ...company, logo }} size={52} />
      <div>
        <p className="kw-co-muted">{logoProvenance(logo)}</p>
        <label className="kw-btn kw-btn-secondary">
          {t("logo.upload")}
          <input
            type="file"
            hidden
            accept={`${LOGO_TYPES.join(",")},.svg`}
            aria-label={t("logo.upload")}
            disabled={busy}
            onChange={(e) => void upload(e.target.files?.[0] ?? null)}
          />
        </label>
        <Button onClick={() => setUrlOpen(!urlOpen)}>{t("logo.useUrl")}</Button>
        {logo && (
          <Button onClick={() => void remove()} disabled={busy}>
            {t("logo.remove")}
          </Button>
        )}
        {urlOpen && (
          <span className="kw-co-logo-url">
            <input
              aria-label={t("logo.urlLabel")}
              value={url}
              placeholder="https://"
              onChange={(e) => setUrl(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter") {
                  e.preventDefault();
                  void fromUrl();
                }
              }}
            />
            <Button onClick={() => void fromUrl()} disabled={busy}>
              {t("logo.fetch")}
            </Button>
          </span>
        )}
        <p className="kw-co-muted">
          {t("logo.note1")}
          {urlOpen && t("logo.note2")}
          {t("logo.note3")}
        </p>
        {note && (
          <p className={note.error ? "kw-co-error" : "kw-co-ok"} role="status">
            {note.text}
          </p>
        )}
      </div>
    </div>
  );
}
