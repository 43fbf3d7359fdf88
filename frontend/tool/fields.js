// Date and time fields that the page reads and writes itself, year first ("2026-12-24") and on the
// 24-hour clock ("09:30"): a browser's own date and time fields show their values in the browser's
// locale (12/24/2026, 09:30 AM in an English browser) whatever the page's language.

const pad = (n) => String(n).padStart(2, "0");

// `text` as "YYYY-MM-DD": "" for an empty field, null for a text that is no day of the calendar.
// Reads 2026-12-24, 2026/12/24, 2026.12.24, 2026年12月24日 and 20261224, with one-digit months and days.
export function parseDay(text) {
  const t = String(text || "").trim();
  if (!t) return "";
  const m = /^(\d{4})\s*[-/.年]\s*(\d{1,2})\s*[-/.月]\s*(\d{1,2})\s*日?$/.exec(t) || /^(\d{4})(\d{2})(\d{2})$/.exec(t);
  if (!m) return null;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const day = new Date(y, mo - 1, d);
  if (day.getFullYear() !== y || day.getMonth() !== mo - 1 || day.getDate() !== d) return null;
  return `${y}-${pad(mo)}-${pad(d)}`;
}

// `text` as "HH:MM" on the 24-hour clock: "" for an empty field, null for no time of day. Reads
// 9:30, 09:30, 9：30 and 0930.
export function parseClock(text) {
  const t = String(text || "").trim();
  if (!t) return "";
  const m = /^(\d{1,2})\s*[:：.]\s*(\d{2})$/.exec(t) || /^(\d{2})(\d{2})$/.exec(t);
  if (!m) return null;
  const [h, mi] = [Number(m[1]), Number(m[2])];
  if (h > 23 || mi > 59) return null;
  return `${pad(h)}:${pad(mi)}`;
}

// A to-do's due time as "YYYY-MM-DD HH:MM" (the one form the notes store takes): a day with an
// optional time after a blank or "T", the time 09:00 when none is given; "" when empty, null when
// unreadable.
export function parseDue(text) {
  const t = String(text || "").trim();
  if (!t) return "";
  const m = /^(\S+?)(?:\s*[T\s]\s*(\S+))?$/.exec(t);
  const day = m ? parseDay(m[1]) : null;
  const clock = m && m[2] ? parseClock(m[2]) : "09:00";
  return day && clock ? `${day} ${clock}` : null;
}

// A stored time of RFC 3339 form ("2026-12-24T09:30:05.123456789+08:00", or with "Z") as the local
// "YYYY-MM-DD HH:MM" the other pages show; a time without a zone (as a pulled record may carry) is
// taken as local already; "" for a text of another form. Read by hand: the store writes up to nine
// fraction digits, more than a browser's date reader is bound to take.
export function formatStamp(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2})(?::(\d{2})(?:\.\d+)?)?\s*(?:([Zz])|([+-])(\d{2}):?(\d{2}))?$/.exec(String(text || "").trim());
  if (!m) return "";
  const [y, mo, d, h, mi, s] = m.slice(1, 7).map((v) => Number(v || 0));
  const day = new Date(Date.UTC(y, mo - 1, d));
  if (day.getUTCMonth() !== mo - 1 || day.getUTCDate() !== d || h > 23 || mi > 59 || s > 60) return "";
  const offset = m[8] ? (m[8] === "-" ? -1 : 1) * (Number(m[9]) * 60 + Number(m[10])) : 0;
  const t = m[7] || m[8] ? new Date(Date.UTC(y, mo - 1, d, h, mi, s) - offset * 60000) : new Date(y, mo - 1, d, h, mi, s);
  return `${t.getFullYear()}-${pad(t.getMonth() + 1)}-${pad(t.getDate())} ${pad(t.getHours())}:${pad(t.getMinutes())}`;
}

// Makes `input` a text field read by `parse`: on leaving it shows the value it read in the one form,
// or marks the field as unreadable.
function field(input, parse, hint) {
  input.type = "text";
  input.inputMode = "numeric";
  input.autocomplete = "off";
  if (!input.placeholder) input.placeholder = hint;
  input.addEventListener("change", () => {
    const v = parse(input.value);
    if (v) input.value = v;
    if (v === null) input.setAttribute("aria-invalid", "true");
    else input.removeAttribute("aria-invalid");
  });
  return input;
}

export const dateField = (input) => field(input, parseDay, "年-月-日");
export const timeField = (input) => field(input, parseClock, "时:分");
export const dueField = (input) => field(input, parseDue, "年-月-日 时:分");

const loading = new WeakMap();

// Runs `load`, which fills `panel`'s form from a stored answer, with the panel's controls taking no
// input until it is done: an answer that comes late would otherwise overwrite what the user has
// already changed, and a save made meanwhile would store the values shown before it. Controls that
// were disabled before come back disabled; loads that overlap free the panel when the last ends.
export async function whileLoading(panel, load) {
  let held = loading.get(panel);
  if (!held) {
    const controls = [...panel.querySelectorAll("input, select, textarea, button")];
    held = { count: 0, controls, was: controls.map((c) => c.disabled) };
    loading.set(panel, held);
    for (const c of controls) c.disabled = true;
  }
  held.count++;
  try {
    return await load();
  } finally {
    if (--held.count === 0) {
      held.controls.forEach((c, i) => (c.disabled = held.was[i]));
      loading.delete(panel);
    }
  }
}
