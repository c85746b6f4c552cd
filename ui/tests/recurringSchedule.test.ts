import { describe, expect, it } from "vitest";
import {
  NEVER_SENDS,
  nextTimes,
  parseDay,
  previewTimes,
  ruleProblem,
  wallInstant,
  zoneOffset,
  type Rule,
} from "../src/recurring/schedule";

const rule = (fields: Partial<Rule>): Rule => ({
  frequency: "daily",
  weekday: null,
  time: "09:00",
  timezone: "UTC",
  startsOn: "2025-01-01",
  businessDaysOnly: false,
  ...fields,
});

const iso = (t: number) => new Date(t).toISOString().slice(0, 16);
const at = (text: string) => Date.parse(`${text}Z`);
const days = (times: number[]) => times.map((t) => iso(t).slice(0, 10));

describe("the instant of a wall time", () => {
  // [zone, day, wall time, the UTC instant]: New York's two cases are the ones the plain
  // r − offset(r − offset(r)) routine gets wrong west of UTC.
  const CASES: [string, string, string, string][] = [
    ["America/New_York", "2025-03-09", "02:30", "2025-03-09T07:30"], // skipped: 03:30 EDT
    ["America/New_York", "2025-11-02", "01:30", "2025-11-02T06:30"], // twice: the later (EST)
    ["America/New_York", "2025-07-01", "09:00", "2025-07-01T13:00"],
    ["Europe/Berlin", "2025-03-30", "02:30", "2025-03-30T01:30"], // skipped: 03:30 CEST
    ["Europe/Berlin", "2025-10-26", "02:30", "2025-10-26T01:30"], // twice: the later (CET)
    ["Europe/Berlin", "2025-01-15", "00:00", "2025-01-14T23:00"],
    ["Asia/Kolkata", "2025-05-01", "09:00", "2025-05-01T03:30"],
    ["Australia/Lord_Howe", "2025-04-06", "01:45", "2025-04-05T15:15"], // half-hour fall back: the later
  ];
  it.each(CASES)("%s %s %s", (zone, day, time, utc) => {
    const [h, m] = time.split(":").map(Number);
    expect(iso(wallInstant(parseDay(day)!, h, m, zone))).toBe(utc);
  });

  it("reads offsets in whole minutes, midnight as 00", () => {
    expect(zoneOffset(at("2025-01-01T05:00"), "America/New_York")).toBe(-5 * 3600000);
    expect(zoneOffset(at("2025-06-30T22:00"), "Europe/Berlin")).toBe(2 * 3600000); // 00:00 local
    expect(zoneOffset(at("2025-06-30T22:00:00.999"), "Asia/Kathmandu")).toBe(345 * 60000);
  });
});

describe("rule problems, first failure first", () => {
  const CASES: [Partial<Rule>, string | null][] = [
    [{ frequency: "yearly", weekday: 9, time: "9:00", timezone: "", startsOn: "x" }, "Choose how often it repeats."],
    [{ frequency: "weekly", weekday: null, time: "9:00" }, "Choose the day of the week."],
    [{ frequency: "weekly", weekday: 1.5 }, "Choose the day of the week."],
    [{ frequency: "weekly", weekday: 8 }, "Choose the day of the week."],
    [{ frequency: "daily", weekday: 8, time: "9:00", timezone: "Mars/Olympus" }, "The time must be HH:MM, 24-hour."],
    [{ time: "24:00" }, "The time must be HH:MM, 24-hour."],
    [{ time: "12:60" }, "The time must be HH:MM, 24-hour."],
    [{ timezone: "Mars/Olympus", startsOn: "2025-02-30" }, "That time zone is not known."],
    [{ timezone: " " }, "That time zone is not known."],
    [{ startsOn: "2025-02-30" }, "The start date must be a real date (YYYY-MM-DD)."],
    [{ startsOn: "2025-2-03" }, "The start date must be a real date (YYYY-MM-DD)."],
    [{ startsOn: "2024-02-29", frequency: "weekly", weekday: 7, time: "23:59" }, null],
  ];
  it.each(CASES)("%j → %s", (fields, problem) => {
    expect(ruleProblem(rule(fields))).toBe(problem);
    const next = nextTimes(rule(fields), at("2025-01-01T00:00"), 3);
    expect(next.ok ? null : next.problem).toBe(problem);
  });
});

describe("next send times", () => {
  // [rule, after, the send days in the rule's zone (or UTC instants when a time is given)]
  const CASES: [string, Partial<Rule>, string, string[]][] = [
    [
      "daily, working days, Saturday start two hours east of UTC",
      { businessDaysOnly: true, timezone: "Africa/Cairo", startsOn: "2025-02-01" },
      "2025-01-20T00:00",
      [
        "2025-02-03T07:00",
        "2025-02-04T07:00",
        "2025-02-05T07:00",
        "2025-02-06T07:00",
        "2025-02-07T07:00",
        "2025-02-10T07:00",
      ],
    ],
    [
      "weekly Sunday, working days, the Friday before",
      { frequency: "weekly", weekday: 7, businessDaysOnly: true, startsOn: "2025-01-01" },
      "2025-01-01T00:00",
      ["2025-01-03", "2025-01-10", "2025-01-17"],
    ],
    [
      "weekly Sunday, working days, Saturday start",
      { frequency: "weekly", weekday: 7, businessDaysOnly: true, startsOn: "2025-01-04" },
      "2025-01-01T00:00",
      ["2025-01-04", "2025-01-10", "2025-01-17"],
    ],
    [
      "weekly Sunday start keeps its weekend",
      { frequency: "weekly", weekday: 7, startsOn: "2025-01-05" },
      "2025-01-01T00:00",
      ["2025-01-05", "2025-01-12", "2025-01-19"],
    ],
    [
      "every 30 days from 31 Jan",
      { frequency: "every_30_days", startsOn: "2025-01-31" },
      "2025-01-01T00:00",
      ["2025-01-31", "2025-03-02", "2025-04-01", "2025-05-01"],
    ],
    [
      "every 30 days, working days",
      { frequency: "every_30_days", startsOn: "2025-01-31", businessDaysOnly: true },
      "2025-01-01T00:00",
      ["2025-01-31", "2025-02-28", "2025-04-01", "2025-05-01"],
    ],
    [
      "every 30 days, far after the start",
      { frequency: "every_30_days", startsOn: "2025-01-31" },
      "2025-04-10T00:00",
      ["2025-05-01", "2025-05-31", "2025-06-30"],
    ],
    [
      "month end from 15 Jan",
      { frequency: "month_end", startsOn: "2025-01-15" },
      "2025-01-01T00:00",
      ["2025-01-31", "2025-02-28", "2025-03-31"],
    ],
    [
      "month end, working days",
      { frequency: "month_end", startsOn: "2025-05-01", businessDaysOnly: true },
      "2025-04-20T00:00",
      ["2025-05-30", "2025-06-30", "2025-07-31", "2025-08-29"],
    ],
    [
      "month end, today's send still to come",
      { frequency: "month_end", startsOn: "2025-01-01" },
      "2025-01-31T08:00",
      ["2025-01-31", "2025-02-28"],
    ],
    [
      "month end, today's send gone",
      { frequency: "month_end", startsOn: "2025-01-01" },
      "2025-01-31T09:00",
      ["2025-02-28", "2025-03-31"],
    ],
    [
      "spring forward in New York",
      { startsOn: "2025-03-08", time: "02:30", timezone: "America/New_York" },
      "2025-03-08T00:00",
      ["2025-03-08T07:30", "2025-03-09T07:30", "2025-03-10T06:30"],
    ],
    [
      "fall back in Berlin",
      { startsOn: "2025-10-25", time: "02:30", timezone: "Europe/Berlin" },
      "2025-10-25T00:00",
      ["2025-10-25T00:30", "2025-10-26T01:30", "2025-10-27T01:30"],
    ],
  ];
  it.each(CASES)("%s", (_name, fields, after, want) => {
    const next = nextTimes(rule(fields), at(after), want.length);
    if (!next.ok) throw new Error(next.problem);
    expect(want[0].length > 10 ? next.times.map(iso) : days(next.times)).toEqual(want);
  });

  it("stops 4000 days after the earliest day", () => {
    const next = nextTimes(rule({ frequency: "month_end" }), at("2025-01-01T00:00"), 1000);
    expect(next.ok && next.times.length).toBe(131);
  });
});

describe("the editor's preview", () => {
  const weekly = rule({ frequency: "weekly", weekday: 1, startsOn: "2025-01-06", timezone: "America/New_York" });
  const opened = at("2025-01-01T00:00");
  const CASES: [string, { kind: string; afterCount: string; onDate: string }, number, number | string][] = [
    ["never: 24", { kind: "never", afterCount: "12", onDate: "" }, 0, 24],
    ["after 3 with 2 sent: one", { kind: "after", afterCount: "3", onDate: "" }, 2, 1],
    ["after 3 with 3 sent: never sends", { kind: "after", afterCount: "3", onDate: "" }, 3, 0],
    ["after a non-number: not cut", { kind: "after", afterCount: "x", onDate: "" }, 0, 24],
    ["on a Monday: by local day, that Monday included", { kind: "on", afterCount: "12", onDate: "2025-01-20" }, 0, 3],
    ["on an unreal date: not cut", { kind: "on", afterCount: "12", onDate: "2025-02-30" }, 0, 24],
  ];
  it.each(CASES)("%s", (_name, end, runCount, count) => {
    const preview = previewTimes(weekly, end, opened, runCount);
    expect(preview.ok && preview.times.length).toBe(count);
  });

  it("names a late-evening send by its day in the rule's zone", () => {
    // 23:30 in New York is the next day in UTC: an end "on" the 20th still keeps the 20th's send.
    const late = { ...weekly, time: "23:30" };
    const preview = previewTimes(late, { kind: "on", afterCount: "", onDate: "2025-01-20" }, opened, 0);
    expect(preview.ok && preview.times.map(iso)).toEqual(["2025-01-07T04:30", "2025-01-14T04:30", "2025-01-21T04:30"]);
    expect(NEVER_SENDS).toBe("It would never send. Check when it starts and ends.");
  });

  it("ignores the weekday of a rule that is not weekly", () => {
    const preview = previewTimes(
      rule({ frequency: "daily", weekday: 99 }),
      { kind: "never", afterCount: "", onDate: "" },
      opened,
      0,
    );
    expect(preview.ok).toBe(true);
  });
});
