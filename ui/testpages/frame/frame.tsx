// The message body frame alone, for the browser test: it shows whatever fixture the test hands to
// window.__kwShowFrame (raw HTML, not passed through the engine's sanitiser), under the policy the
// test serves the page with. It answers the fixture's number, which the frame's box carries once shown.
import { StrictMode, useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import type { LinkWarning } from "../../src/engine/contract";
import type { Desk } from "../../src/engine/desk";
import { MessageFrame } from "../../src/mail/frame/MessageFrame";
import "../../src/kit/theme.css";

interface Fixture {
  html: string;
  allowRemote?: boolean;
  desk?: Desk;
  flaggedLinks?: LinkWarning[];
  dark?: boolean;
}

declare global {
  interface Window {
    __kwShowFrame?: (fixture: Fixture) => number;
  }
}

// How many fixtures were handed over: the frame of the latest carries its number.
let handed = 0;

function Page() {
  const [fixture, setFixture] = useState<(Fixture & { n: number }) | null>(null);
  useEffect(() => {
    window.__kwShowFrame = (f) => {
      document.documentElement.classList.toggle("dark", f.dark === true);
      handed += 1;
      setFixture({ ...f, n: handed });
      return handed;
    };
  }, []);
  if (!fixture) return <p id="ready">ready</p>;
  return (
    <div data-fixture={fixture.n} style={{ padding: 16, height: "100vh", overflow: "auto", boxSizing: "border-box" }}>
      <MessageFrame
        key={fixture.n}
        html={fixture.html}
        desk={fixture.desk ?? "linux"}
        allowRemote={fixture.allowRemote ?? false}
        flaggedLinks={fixture.flaggedLinks}
      />
    </div>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Page />
  </StrictMode>,
);
