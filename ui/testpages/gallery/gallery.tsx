// Every UI kit component on one page, for the screenshot test (light and dark, by ?theme=).
import { StrictMode, useState } from "react";
import { createRoot } from "react-dom/client";
import {
  Avatar,
  Badge,
  Button,
  Card,
  DataTable,
  Dialog,
  Drawer,
  EmptyState,
  Field,
  FilterChip,
  Icon,
  ICON_NAMES,
  IconButton,
  installSelectMenu,
  LabelChip,
  Notice,
  PageHeader,
  SearchInput,
  SectionHeading,
  SelectField,
  SlidePane,
  STATUS_BADGE,
  Wordmark,
} from "../../src/kit";
import { t as mailT } from "../../src/mail/texts";
import { t as settingsT } from "../../src/settings/texts";
import { t as signinT } from "../../src/signin/texts";
import { formatSize, stateWord } from "../../src/texts/format";
import { translate } from "../../src/texts/translate";
import "../../src/kit/theme.css";

const params = new URLSearchParams(location.search);
if (params.get("theme") === "dark") document.documentElement.classList.add("dark");
installSelectMenu();

const ROWS = [
  { id: "1", name: "Quarterly report.pdf", size: 482133, status: "delivered" },
  { id: "2", name: "Team photo.jpg", size: 2621440, status: "opened" },
  { id: "3", name: "notes.txt", size: 812, status: "bounced" },
];

function Gallery() {
  const [query, setQuery] = useState("");
  const [chip, setChip] = useState("all");
  const [pane, setPane] = useState("a");
  const [dialogOpen, setDialogOpen] = useState(params.get("overlay") === "dialog");
  const [drawerOpen, setDrawerOpen] = useState(params.get("overlay") === "drawer");
  return (
    <div style={{ height: "100%", overflow: "auto" }}>
      <div style={{ padding: 28, display: "grid", gap: 22 }}>
        <PageHeader
          title="UI kit"
          subtitle={translate("app.name")}
          actions={<Wordmark tile={28} word={16} subtitle="Gallery" />}
        />
        <Card style={{ padding: 18, display: "flex", gap: 10, flexWrap: "wrap", alignItems: "center" }}>
          <Button variant="primary" icon="send">
            {translate("action.send")}
          </Button>
          <Button icon="archive">{translate("action.archive")}</Button>
          <Button danger icon="trash">
            {translate("action.deleteForever")}
          </Button>
          <Button disabled>{translate("action.retry")}</Button>
          <Button variant="primary" disabledReason="Add a recipient first" id="reason">
            Disabled with a reason
          </Button>
          <IconButton icon="settings" title={translate("settings.title")} />
          <IconButton icon="search" title={translate("action.search")} bordered />
          <IconButton icon="close" title={translate("action.close")} disabled />
        </Card>
        <Card style={{ padding: 18, display: "flex", gap: 8, flexWrap: "wrap", alignItems: "center" }}>
          {Object.entries(STATUS_BADGE).map(([status, kind]) => (
            <Badge key={status} kind={kind}>
              {stateWord(status)}
            </Badge>
          ))}
          <LabelChip color="#6d4ff0">Clients</LabelChip>
          <LabelChip color="#12924a">Invoices</LabelChip>
          {(["all", "unread", "starred"] as const).map((f, i) => (
            <FilterChip key={f} pressed={chip === f} count={i * 7} onClick={() => setChip(f)}>
              {mailT(`filter.${f}`)}
            </FilterChip>
          ))}
        </Card>
        <div style={{ display: "grid", gridTemplateColumns: "1fr 1fr", gap: 22 }}>
          <Card style={{ padding: 18, display: "grid", gap: 14 }}>
            <SectionHeading>{mailT("mailboxes.title")}</SectionHeading>
            <Field
              label={signinT("signin.email")}
              placeholder={signinT("signin.emailPlaceholder")}
              hint={signinT("signin.askPasswordHint")}
              mono
            />
            <Field
              label={signinT("signin.password")}
              type="password"
              defaultValue="secret"
              error="That password is not right."
            />
            <SelectField label={settingsT("settings.theme")} defaultValue="system">
              <optgroup label={settingsT("settings.appearance")}>
                <option value="system">{settingsT("settings.theme.system")}</option>
                <option value="light">{settingsT("settings.theme.light")}</option>
                <option value="dark">{settingsT("settings.theme.dark")}</option>
              </optgroup>
            </SelectField>
            <SearchInput value={query} onChange={setQuery} placeholder={translate("list.searchMail")} />
          </Card>
          <Card style={{ padding: 18, display: "grid", gap: 12 }}>
            <Notice
              text={mailT("flash.moved", { folder: translate("folder.archive") })}
              onDismiss={() => {}}
              action={{ label: translate("action.undo"), onClick: () => {} }}
            />
            <Notice text={`!${translate("error.generic")}`} onDismiss={() => {}} />
            <div style={{ display: "flex", gap: 10, alignItems: "center" }}>
              <Avatar name="Ada Lovelace" color="#1795cf" />
              <Avatar name="o'brien" color="#6d4ff0" size={44} />
              <Avatar name="" />
              <Avatar name="Željko" color="#12924a" size={28} />
            </div>
            <EmptyState icon="inbox" title={translate("empty.inbox.title")} text={translate("empty.inbox.text")} />
          </Card>
        </div>
        <DataTable
          columns={[
            { key: "name", header: "Name", cell: (r: (typeof ROWS)[number]) => r.name },
            { key: "size", header: "Size", cell: (r) => formatSize(r.size) },
            {
              key: "status",
              header: "Status",
              cell: (r) => <Badge kind={STATUS_BADGE[r.status]}>{stateWord(r.status)}</Badge>,
            },
          ]}
          rows={ROWS}
          rowKey={(r) => r.id}
          rowLabel={(r) => r.name}
          onRowClick={() => setDialogOpen(true)}
        />
        <Card style={{ padding: 18, display: "flex", gap: 10, flexWrap: "wrap", color: "var(--c-fg-2)" }}>
          {ICON_NAMES.map((n) => (
            <span key={n} title={n}>
              <Icon name={n} size={20} />
            </span>
          ))}
        </Card>
        <Card style={{ height: 120 }}>
          <SlidePane paneKey={pane} order={["a", "b"]}>
            <div style={{ padding: 18 }}>
              <Button onClick={() => setPane(pane === "a" ? "b" : "a")}>Pane {pane}</Button>
            </div>
          </SlidePane>
        </Card>
        <Dialog open={dialogOpen} title={translate("settings.title")} width={440} onClose={() => setDialogOpen(false)}>
          <p style={{ marginTop: 0 }}>{settingsT("settings.keepRunningHint")}</p>
          <Button variant="primary" onClick={() => setDialogOpen(false)}>
            {translate("action.close")}
          </Button>
        </Dialog>
        <Drawer open={drawerOpen} title={settingsT("devices.title")} onClose={() => setDrawerOpen(false)}>
          <p style={{ marginTop: 0 }}>{settingsT("devices.intro")}</p>
          <Field label={settingsT("newInbox.name")} placeholder={settingsT("newInbox.namePlaceholder")} />
        </Drawer>
      </div>
    </div>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Gallery />
  </StrictMode>,
);
