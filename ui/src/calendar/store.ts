// The calendar's own state: its stored preferences, the shown period's anchor, the open day, the
// highlighted and the open message, and the state of Fetch older mail.
import { create } from "zustand";
import { dayStart, loadPrefs, moved, savePrefs, type CalendarPrefs } from "./days";

export type OlderState = "idle" | "busy" | "done" | "offline";

export interface CalendarState extends CalendarPrefs {
  anchor: number;
  openDay: number | null;
  focusId: string | null;
  readId: string | null;
  older: OlderState;
  setPrefs(prefs: Partial<CalendarPrefs>): void;
  go(n: number): void;
  today(): void;
  jump(day: number): void;
  openDayPanel(day: number | null, focus?: string | null): void;
  read(id: string | null): void;
  setOlder(state: OlderState): void;
}

const prefsOf = (s: CalendarPrefs): CalendarPrefs => ({
  view: s.view,
  showReceived: s.showReceived,
  showSent: s.showSent,
  folders: s.folders,
  only: s.only,
  weekStart: s.weekStart,
  showTimes: s.showTimes,
  showWeekends: s.showWeekends,
});

export function createCalendarStore(now: () => number = Date.now, storage?: () => Storage) {
  return create<CalendarState>()((set, get) => ({
    ...loadPrefs(storage),
    anchor: dayStart(now()),
    openDay: null,
    focusId: null,
    readId: null,
    older: "idle",
    setPrefs: (prefs) => {
      set(prefs);
      savePrefs(prefsOf(get()), storage);
    },
    go: (n) => set((s) => ({ anchor: moved(s.anchor, s.view, n) })),
    today: () => set({ anchor: dayStart(now()) }),
    jump: (day) => set({ anchor: dayStart(day) }),
    openDayPanel: (day, focus = null) => set({ openDay: day, focusId: focus }),
    read: (id) => set(id === null ? { readId: null } : { readId: id, focusId: id }),
    setOlder: (older) => set({ older }),
  }));
}

export const useCalendar = createCalendarStore();
