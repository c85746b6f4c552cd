// The ready-made samples of the Integration tab: one test message sent to the sandbox over SMTP or
// the JSON send API, in six languages. Every value is written as an escaped literal of its
// language, so a quote in a password or token cannot change what the sample does.
import type { Sandbox, SandboxCredentials } from "./api";

export const SAMPLE_LANGUAGES = ["cURL", "Node.js", "PHP", "Python", "Ruby", "C#"] as const;
export type SampleLanguage = (typeof SAMPLE_LANGUAGES)[number];
export type SampleTransport = "smtp" | "api";

export const SAMPLE_FROM_NAME = "Acme";
export const SAMPLE_FROM = "hello@acme.example";
export const SAMPLE_TO = "you@example.com";
export const SAMPLE_SUBJECT = "You are awesome!";
export const SAMPLE_TEXT = "Congrats for sending a test email!";
export const SAMPLE_HTML = `<p>${SAMPLE_TEXT}</p>`;

export const PLACEHOLDER = {
  host: "<host>",
  username: "<username>",
  password: "<password>",
  endpoint: "<endpoint>",
  token: "<your sandbox token>",
} as const;

export const DEFAULT_SAMPLE_PORT = 2525;

/** What the sample may show; a secret not shown on its row comes in as null and reads as its placeholder. */
export interface SampleInput {
  language: SampleLanguage;
  transport: SampleTransport;
  credentials: SandboxCredentials | null;
  sandbox: Pick<Sandbox, "name"> | null;
  /** The fresh API token when shown, else null. */
  token: string | null;
  /** Whether the password row is shown; otherwise the placeholder stands in. */
  passwordShown?: boolean;
}

/** A single-quoted shell word: a quote inside ends the quote, adds an escaped one, and reopens. */
export const shellWord = (v: string) => `'${v.replace(/'/g, `'\\''`)}'`;
/** A double-quoted literal (JavaScript, Python, C#, .env) with every special character escaped. */
const dq = (v: string) =>
  JSON.stringify(v)
    .replace(/\u2028/g, "\\u2028")
    .replace(/\u2029/g, "\\u2029");
/** A single-quoted literal of PHP and Ruby: backslash and quote escaped. */
const sq = (v: string) => `'${v.replace(/\\/g, "\\\\").replace(/'/g, "\\'")}'`;
/** A C# regular literal. */
const cs = dq;

const apiBody = () => ({
  from: `${SAMPLE_FROM_NAME} <${SAMPLE_FROM}>`,
  to: [SAMPLE_TO],
  subject: SAMPLE_SUBJECT,
  html: SAMPLE_HTML,
});

export function sandboxCodeSample(input: SampleInput): string {
  const c = input.credentials;
  const host = c?.host || PLACEHOLDER.host;
  const port = c?.port || DEFAULT_SAMPLE_PORT;
  const user = c?.username || PLACEHOLDER.username;
  const pass = input.passwordShown && c?.password ? c.password : PLACEHOLDER.password;
  const tls = (c?.tls ?? "required") !== "none";
  const endpoint = c?.apiEndpoint || PLACEHOLDER.endpoint;
  const token = input.token || PLACEHOLDER.token;
  const name = input.sandbox?.name || "sandbox";
  return input.transport === "api"
    ? apiSample(input.language, endpoint, token)
    : smtpSample(input.language, { host, port, user, pass, tls, name });
}

interface Smtp {
  host: string;
  port: number;
  user: string;
  pass: string;
  tls: boolean;
  name: string;
}

function smtpSample(language: SampleLanguage, s: Smtp): string {
  const from = `${SAMPLE_FROM_NAME} <${SAMPLE_FROM}>`;
  switch (language) {
    case "cURL":
      return [
        `curl ${shellWord(`smtp://${s.host}:${s.port}`)}${s.tls ? " --ssl-reqd" : ""} \\`,
        `  --user ${shellWord(`${s.user}:${s.pass}`)} \\`,
        `  --mail-from ${shellWord(SAMPLE_FROM)} \\`,
        `  --mail-rcpt ${shellWord(SAMPLE_TO)} \\`,
        `  --upload-file - <<'EOF'`,
        `From: ${from}`,
        `To: ${SAMPLE_TO}`,
        `Subject: ${SAMPLE_SUBJECT}`,
        ``,
        SAMPLE_TEXT,
        `EOF`,
      ].join("\n");
    case "Node.js":
      return [
        `import nodemailer from "nodemailer";`,
        ``,
        `const transport = nodemailer.createTransport({`,
        `  host: ${dq(s.host)},`,
        `  port: ${s.port},`,
        ...(s.tls
          ? [
              `  secure: false, // port ${s.port} speaks STARTTLS, not implicit TLS`,
              `  requireTLS: true, // upgrade before AUTH, or the server refuses AUTH`,
            ]
          : []),
        `  auth: { user: ${dq(s.user)}, pass: ${dq(s.pass)} },`,
        `});`,
        ``,
        `await transport.sendMail({`,
        `  from: ${dq(from)},`,
        `  to: ${dq(SAMPLE_TO)},`,
        `  subject: ${dq(SAMPLE_SUBJECT)},`,
        `  html: ${dq(SAMPLE_HTML)},`,
        `});`,
      ].join("\n");
    case "PHP":
      return [
        `MAIL_MAILER=smtp`,
        `MAIL_HOST=${dq(s.host)}`,
        `MAIL_PORT=${s.port}`,
        `MAIL_USERNAME=${dq(s.user)}`,
        `MAIL_PASSWORD=${dq(s.pass)}`,
        s.tls ? `MAIL_ENCRYPTION=tls # STARTTLS on port ${s.port}` : `MAIL_ENCRYPTION=null`,
        `MAIL_FROM_ADDRESS=${dq(SAMPLE_FROM)}`,
        ``,
        `# Mail::raw(${sq(SAMPLE_TEXT)}, fn ($m) => $m->to(${sq(SAMPLE_TO)})->subject(${sq(SAMPLE_SUBJECT)}));`,
      ].join("\n");
    case "Python":
      return [
        `import smtplib`,
        `from email.message import EmailMessage`,
        ``,
        `msg = EmailMessage()`,
        `msg["From"] = ${dq(from)}`,
        `msg["To"] = ${dq(SAMPLE_TO)}`,
        `msg["Subject"] = ${dq(SAMPLE_SUBJECT)}`,
        `msg.set_content(${dq(SAMPLE_TEXT)})`,
        ``,
        `with smtplib.SMTP(${dq(s.host)}, ${s.port}) as smtp:`,
        ...(s.tls ? [`    smtp.starttls()`] : []),
        `    smtp.login(${dq(s.user)}, ${dq(s.pass)})`,
        `    smtp.send_message(msg)`,
      ].join("\n");
    case "Ruby":
      return [
        `require "mail"`,
        ``,
        `Mail.defaults do`,
        `  delivery_method :smtp,`,
        `    address: ${sq(s.host)},`,
        `    port: ${s.port},`,
        `    user_name: ${sq(s.user)},`,
        `    password: ${sq(s.pass)},`,
        `    authentication: 'plain'${s.tls ? "," : ""}`,
        ...(s.tls ? [`    enable_starttls: true`] : []),
        `end`,
        ``,
        `Mail.deliver do`,
        `  from ${sq(from)}`,
        `  to ${sq(SAMPLE_TO)}`,
        `  subject ${sq(SAMPLE_SUBJECT)}`,
        `  body ${sq(SAMPLE_TEXT)}`,
        `end`,
      ].join("\n");
    case "C#":
      return [
        `// ${s.name.replace(/[\r\n]+/g, " ")}`,
        `using System.Net;`,
        `using System.Net.Mail;`,
        ``,
        `var client = new SmtpClient(${cs(s.host)}, ${s.port})`,
        `{`,
        `    Credentials = new NetworkCredential(${cs(s.user)}, ${cs(s.pass)}),`,
        s.tls ? `    EnableSsl = true, // STARTTLS on this port` : `    EnableSsl = false,`,
        `};`,
        `client.Send(new MailMessage(${cs(SAMPLE_FROM)}, ${cs(SAMPLE_TO)}, ${cs(SAMPLE_SUBJECT)}, ${cs(SAMPLE_TEXT)}));`,
      ].join("\n");
  }
}

function apiSample(language: SampleLanguage, endpoint: string, token: string): string {
  const body = JSON.stringify(apiBody());
  const pretty = JSON.stringify(apiBody(), null, 2);
  switch (language) {
    case "cURL":
      return [
        `curl -X POST ${shellWord(endpoint)} \\`,
        `  -H ${shellWord(`Authorization: Bearer ${token}`)} \\`,
        `  -H 'Content-Type: application/json' \\`,
        `  -d ${shellWord(body)}`,
      ].join("\n");
    case "Node.js":
      return [
        `await fetch(${dq(endpoint)}, {`,
        `  method: "POST",`,
        `  headers: {`,
        `    Authorization: ${dq(`Bearer ${token}`)},`,
        `    "Content-Type": "application/json",`,
        `  },`,
        `  body: JSON.stringify(${pretty.replace(/\n/g, "\n  ")}),`,
        `});`,
      ].join("\n");
    case "PHP":
      return [
        `$ch = curl_init(${sq(endpoint)});`,
        `curl_setopt($ch, CURLOPT_POST, true);`,
        `curl_setopt($ch, CURLOPT_RETURNTRANSFER, true);`,
        `curl_setopt($ch, CURLOPT_HTTPHEADER, [${sq(`Authorization: Bearer ${token}`)}, 'Content-Type: application/json']);`,
        `curl_setopt($ch, CURLOPT_POSTFIELDS, json_encode(json_decode(${sq(body)}, true)));`,
        `$response = curl_exec($ch);`,
      ].join("\n");
    case "Python":
      return [
        `import requests`,
        ``,
        `requests.post(`,
        `    ${dq(endpoint)},`,
        `    headers={"Authorization": ${dq(`Bearer ${token}`)}},`,
        `    json=${pretty.replace(/\n/g, "\n    ")},`,
        `)`,
      ].join("\n");
    case "Ruby":
      return [
        `require "net/http"`,
        `require "json"`,
        ``,
        `uri = URI(${sq(endpoint)})`,
        `req = Net::HTTP::Post.new(uri)`,
        `req["Authorization"] = ${sq(`Bearer ${token}`)}`,
        `req["Content-Type"] = "application/json"`,
        `req.body = ${sq(body)}`,
        `Net::HTTP.start(uri.host, uri.port, use_ssl: uri.scheme == "https") { |http| http.request(req) }`,
      ].join("\n");
    case "C#":
      return [
        `using System.Net.Http;`,
        `using System.Net.Http.Headers;`,
        ``,
        `var http = new HttpClient();`,
        `http.DefaultRequestHeaders.Authorization = new AuthenticationHeaderValue("Bearer", ${cs(token)});`,
        `var content = new StringContent(${cs(body)}, System.Text.Encoding.UTF8, "application/json");`,
        `await http.PostAsync(${cs(endpoint)}, content);`,
      ].join("\n");
  }
}
