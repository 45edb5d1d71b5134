/*
 * Answers a GET with one self-contained HTML page whose script draws the slots, the queue and the
 * last decisions in the browser. For each request a fresh nonce is made, written over the marks in
 * the constant template and repeated in the Content-Security-Policy header; the browser applies
 * the page's script and style only if both places agree. No dispatcher data passes through this
 * code: the script fetches /slots, /queue and /decisions itself, with the service key if it was
 * given one. Nothing that changes is shared between requests, since the template is constant and
 * each response works on its own copy.
 */
#include "dispatcher/status_page.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

namespace kolta {
namespace {

// The page. It holds no value from outside: the script fills the tables from the JSON
// views with textContent, so nothing it shows is ever parsed as HTML.
const char* const kPage = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>kolta dispatcher</title>
<style nonce="@NONCE@">
  :root { color-scheme: light dark; --line: #8884; --muted: #888; }
  body { font: 14px/1.45 system-ui, sans-serif; margin: 1.5rem auto; max-width: 72rem; padding: 0 1rem; }
  header { display: flex; align-items: baseline; gap: 1rem; }
  h1 { font-size: 1.3rem; margin: 0; }
  h2 { font-size: 1rem; margin: 1.6rem 0 .4rem; }
  #updated { color: var(--muted); font-size: .85rem; }
  #error { background: #c0392b; color: #fff; padding: .5rem .8rem; border-radius: 4px; margin-top: 1rem; }
  table { border-collapse: collapse; width: 100%; }
  th, td { text-align: left; padding: .3rem .6rem; border-bottom: 1px solid var(--line); vertical-align: top; }
  th { font-size: .8rem; text-transform: uppercase; letter-spacing: .04em; color: var(--muted); }
  td.intent, td.reason { white-space: pre-wrap; overflow-wrap: anywhere; }
  td.url { overflow-wrap: anywhere; }
  td.name, td.nowrap { white-space: nowrap; }
  .free { color: #1e8449; font-weight: 600; }
  .busy { color: #b9770e; font-weight: 600; }
  .empty { color: var(--muted); font-style: italic; }
  .cordoned { color: #c0392b; font-weight: 600; margin-left: .4rem; }
  .muted { color: var(--muted); }
  .num { font-variant-numeric: tabular-nums; white-space: nowrap; }
  /* A narrow screen: each row is a card of labelled lines, so nothing scrolls sideways. */
  @media (max-width: 760px) {
    body { margin: 1rem auto; padding: 0 .6rem; }
    table, thead, tbody, tr, td { display: block; }
    thead { display: none; }
    tr { border: 1px solid var(--line); border-radius: 6px; margin: .5rem 0; padding: .3rem .6rem; }
    td { border: none; padding: .15rem 0; display: flex; gap: .6rem; min-width: 0; overflow-wrap: anywhere; }
    td::before { content: attr(data-label); flex: 0 0 5.5rem; color: var(--muted); font-size: .8rem;
                 text-transform: uppercase; letter-spacing: .04em; }
    td.empty::before { content: none; }
    td.num { white-space: normal; }
  }
</style>
</head>
<body>
<header><h1>kolta dispatcher</h1><span id="updated">loading…</span></header>
<div id="error" hidden></div>
<h2>Slots</h2>
<table>
  <thead><tr><th>Slot</th><th>Status</th><th>Work</th><th>Intent</th><th>Since</th><th>Last PR</th><th>Listener</th><th>Listener URL</th></tr></thead>
  <tbody id="slots"></tbody>
</table>
<h2>Queue <span id="queue-length"></span></h2>
<table>
  <thead><tr><th>#</th><th>Work</th><th>Waiting</th><th>From</th><th>Intent</th></tr></thead>
  <tbody id="queue"></tbody>
</table>
<h2>Last routing decisions</h2>
<table>
  <thead><tr><th>Time</th><th>Event</th><th>Work</th><th>Outcome</th><th>Slot</th><th>Reason</th></tr></thead>
  <tbody id="decisions"></tbody>
</table>
<script nonce="@NONCE@">
"use strict";
(function () {
  const REFRESH_MS = 3000;
  // The key comes in the address's fragment (/#key=...), which no request carries: it is
  // taken out of the address bar at once and kept for this tab only, so a reload still has
  // it and the history does not. /?key=... works too.
  const KEPT = "kolta-service-key";
  const fragment = new URLSearchParams(location.hash.slice(1));
  let key = fragment.get("key") || "";
  if (key) {
    try { sessionStorage.setItem(KEPT, key); } catch (e) { /* storage off: this load only */ }
    fragment.delete("key");
    const rest = fragment.toString();
    history.replaceState(null, "", location.pathname + location.search + (rest ? "#" + rest : ""));
  }
  if (!key) key = new URLSearchParams(location.search).get("key") || "";
  if (!key) {
    try { key = sessionStorage.getItem(KEPT) || ""; } catch (e) { key = ""; }
  }
  const headers = key ? { Authorization: "Bearer " + key } : {};
  let forgejo = "";  // Forgejo's web address, from /slots

  // Characters that would break, hide or reorder text (controls, line and paragraph
  // separators, the bidi marks) are shown as \uXXXX escapes, never applied.
  const HIDDEN = /[\u0000-\u001f\u007f-\u009f\u2028\u2029\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;
  function visible(text) {
    return String(text).replace(HIDDEN, (c) => "\\u" + c.charCodeAt(0).toString(16).padStart(4, "0"));
  }
  function cell(text, cls) {
    const td = document.createElement("td");
    td.textContent = visible(text);
    if (cls) td.className = cls;
    return td;
  }
  function row(cells, data) {
    const tr = document.createElement("tr");
    for (const c of cells) tr.appendChild(c);
    for (const k in data || {}) tr.dataset[k] = data[k];
    return tr;
  }
  // Each cell is labelled with its column's heading, which a narrow screen shows beside it.
  function fill(id, rows, emptyText, columns) {
    const body = document.getElementById(id);
    const labels = Array.from(body.parentElement.querySelectorAll("thead th"), (th) => th.textContent);
    if (rows.length === 0) {
      const td = cell(emptyText, "empty");
      td.colSpan = columns;
      rows = [row([td])];
    }
    for (const tr of rows) {
      Array.from(tr.children).forEach((td, i) => { if (labels[i]) td.dataset.label = labels[i]; });
    }
    body.replaceChildren(...rows);
  }
  // A link to Forgejo, or the text alone when the dispatcher names no web address for it.
  function linked(text, path, cls) {
    const td = cell("", cls);
    if (forgejo && path) {
      const a = document.createElement("a");
      a.textContent = visible(text);
      a.href = forgejo + path;
      a.rel = "noreferrer";
      td.appendChild(a);
    } else {
      td.textContent = visible(text);
    }
    return td;
  }
  function repoPath(repo) { return "/" + repo.split("/").map(encodeURIComponent).join("/"); }
  function zero(iso) { return !iso || iso.startsWith("0001-01-01"); }
  const DAY_MS = 86400000;
  function olderThanADay(iso) { return Date.now() - Date.parse(iso) >= DAY_MS; }
  function date(iso) { const d = new Date(iso); return d.toLocaleDateString() + " " + d.toLocaleTimeString(); }
  // How long ago, or the date and time when it is more than a day ago.
  function age(iso) {
    if (zero(iso)) return "-";
    if (olderThanADay(iso)) return date(iso);
    let s = Math.max(0, Math.floor((Date.now() - Date.parse(iso)) / 1000));
    const pad = (n) => String(n).padStart(2, "0");
    if (s < 60) return s + "s";
    if (s < 3600) return Math.floor(s / 60) + "m" + pad(s % 60) + "s";
    return Math.floor(s / 3600) + "h" + pad(Math.floor(s % 3600 / 60)) + "m";
  }
  function at(iso) {
    if (zero(iso)) return "-";
    return olderThanADay(iso) ? date(iso) : new Date(iso).toLocaleTimeString();
  }
  function work(repo, issue, event) {
    if (!repo && !issue) return event === "matrix_message" || !event ? "matrix" : event;
    return repo + "#" + (issue || 0);
  }
  function workCell(repo, issue, event, cls) {
    return linked(work(repo, issue, event), repo && issue ? repoPath(repo) + "/issues/" + issue : "", cls);
  }
  // The operator's levers and the agents' reports, named as actions with who took them.
  const ACTIONS = { slot_free: "free", slot_cordon: "cordon", slot_uncordon: "uncordon", queue_cancel: "cancel" };
  function actor(d) {
    if (d.by) return d.by;
    if (/\bby operator\b/.test(d.reason || "")) return "operator";
    return d.event === "slot_free" ? "its agent" : "";
  }
  function eventText(d) {
    const action = ACTIONS[d.event];
    if (!action) return d.event || "";
    const who = actor(d);
    return who ? action + " by " + who : action;
  }
  async function get(path) {
    const r = await fetch(path, { headers: headers, cache: "no-store" });
    if (!r.ok) {
      const hint = r.status === 401 ? " — open this page as /#key=<service key>" : "";
      throw new Error("GET " + path + " answered HTTP " + r.status + hint);
    }
    return r.json();
  }

  // What the dispatcher last saw of the slot's listener, from its own probes and posts.
  function listener(s) {
    const parts = [];
    if (s.last_contact) parts.push(s.last_contact.result + " " + age(s.last_contact.at) + (olderThanADay(s.last_contact.at) ? "" : " ago"));
    if (s.delivery_unconfirmed) parts.push("delivery unconfirmed");
    if (s.held && s.held.length) parts.push(s.held.length + " held");
    return parts.length ? parts.join(", ") : "not asked yet";
  }
  function showSlots(view) {
    const rows = [];
    for (const name of Object.keys(view.slots || {}).sort()) {
      const s = view.slots[name];
      const busy = s.status === "busy";
      const status = cell(s.status, busy ? "busy" : "free");
      if (s.cordoned) {
        const mark = document.createElement("span");
        mark.className = "cordoned";
        mark.textContent = "cordoned";
        status.appendChild(mark);
      }
      const pr = s.opened_pr && view.repo ? repoPath(view.repo) + "/pulls/" + s.opened_pr : "";
      rows.push(row([
        cell(name, "name"),
        status,
        busy ? workCell(s.assigned_repo, s.assigned_issue, "", "nowrap") : cell("-"),
        cell(busy ? s.assigned_intent || "" : "", "intent"),
        cell(busy ? age(s.assigned_at) : "-", "num"),
        s.opened_pr ? linked("#" + s.opened_pr, pr, "num") : cell("-", "num"),
        cell(listener(s), s.unreachable ? "busy" : "muted"),
        cell((s.Config && s.Config.URL) || "", "url"),
      ], { slot: name, status: s.status, cordoned: s.cordoned ? "true" : "false" }));
    }
    fill("slots", rows, "no slots", 8);
  }
  function showQueue(queue) {
    const rows = queue.map((q, i) => {
      const e = q.evt || {};
      return row([
        cell(String(i + 1), "num"),
        workCell(e.repo, e.issue, e.event),
        cell(age(q.queued_at), "num"),
        cell(e.user || ""),
        cell(q.intent || "", "intent"),
      ], { position: String(i + 1) });
    });
    document.getElementById("queue-length").textContent = queue.length ? "(" + queue.length + ")" : "";
    fill("queue", rows, "nothing waiting", 5);
  }
  function showDecisions(decisions) {
    const rows = decisions.map((d) => {
      const action = d.event in ACTIONS;
      return row([
        cell(at(d.at), "num"),
        cell(eventText(d)),
        action && !(d.repo && d.issue) ? cell("-") : workCell(d.repo, d.issue, d.event, "nowrap"),
        cell(d.outcome || ""),
        cell(d.slot || "-", "name"),
        cell(d.reason || "", "reason"),
      ], { outcome: d.outcome || "", event: d.event || "" });
    });
    fill("decisions", rows, "none yet", 6);
  }

  async function refresh() {
    const error = document.getElementById("error");
    try {
      const [slots, queue, decisions] = await Promise.all([get("/slots"), get("/queue"), get("/decisions")]);
      forgejo = /^https?:\/\/[^\s]+$/.test(slots.forgejo_url || "") ? slots.forgejo_url.replace(/\/+$/, "") : "";
      showSlots(slots);
      showQueue(queue);
      showDecisions(decisions);
      error.hidden = true;
      document.getElementById("updated").textContent = "updated " + new Date().toLocaleTimeString();
    } catch (e) {
      error.textContent = String(e.message || e);
      error.hidden = false;
    }
  }
  async function loop() {
    await refresh();
    setTimeout(loop, REFRESH_MS);
  }
  loop();
})();
</script>
</body>
</html>
)HTML";

// 128 bits from the operating system's secure source, as hexadecimal.
std::string newNonce() {
  // The 16 bytes end up as 32 hexadecimal digits, which can stand in an HTML attribute and in the
  // quoted nonce source of the policy header without escaping. The buffer starts uninitialised;
  // the loop below is left only once all of it has been written, by one source or by both.
  unsigned char buf[16];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked for, so `got` counts what has arrived and each
  // call asks for the rest: after 10 bytes the next call writes from offset 10 and wants 6.
  while (got < sizeof buf) {
    // With flags 0 the call draws on the same source as /dev/urandom, and early after boot it
    // waits until the kernel has gathered enough randomness instead of returning weak bytes.
    ssize_t r = getrandom(buf + got, sizeof buf - got, 0);
    if (r < 0) {
      // Interrupted by a signal before any byte was delivered: `got` is unchanged and the same
      // request is simply made again.
      if (errno == EINTR) continue;
      std::random_device dev;  // getrandom missing: the library's own source
      // Starts at `got`, so bytes that getrandom already delivered are kept. Each call of the
      // device yields an unsigned int, of which the cast keeps the lowest eight bits.
      for (; got < sizeof buf; ++got) buf[got] = static_cast<unsigned char>(dev());
      // Has to leave the outer loop here: r is still -1, and adding it below as a size_t would
      // take `got` from 16 back to 15.
      break;
    }
    got += static_cast<size_t>(r);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : buf) {
    // High half first, so the byte 0xa7 becomes "a7". The bytes are unsigned, which keeps the
    // shifted value between 0 and 15 and thus inside the table; a negative char would index before
    // its start.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace

// The nonce is inserted as it is, inside a double-quoted attribute, so it must not contain quotes
// or other characters with a meaning in HTML; the digits from newNonce meet that. The caller has
// to send the same value in the policy header, or the browser refuses both the style and the
// script and shows bare, empty tables.
std::string statusPageHtml(const std::string& nonce) {
  std::string page = kPage;
  static const std::string kMark = "@NONCE@";
  // The mark stands in the style tag and in the script tag. Each search resumes behind the text
  // just inserted, not behind the length of the mark, because the two differ: 7 characters go out
  // and 32 come in with a nonce from newNonce. Inserted text is thus not searched again, and the
  // loop ends whatever the nonce contains.
  for (size_t at = page.find(kMark); at != std::string::npos; at = page.find(kMark, at + nonce.size())) {
    page.replace(at, kMark.size(), nonce);
  }
  return page;
}

// Nothing here looks at a service key. A browser opening an address cannot add an Authorization
// header, and the page by itself holds no slot or queue data. The key matters when the script asks
// for the JSON views: on a 401 it shows how to open the page with a key in the address.
void serveStatusPage(const net::ServerRequest& req, net::ServerResponse& resp) {
  // The comparison is exact, so a HEAD request is turned away like a POST. The function returns
  // before a nonce is drawn, and the plain-text answer carries none of the headers set further
  // down.
  if (req.method != "GET") {
    resp.status = 405;
    resp.contentType = "text/plain; charset=utf-8";
    resp.body = "method not allowed\n";
    return;
  }
  // Drawn anew for each response and held in one variable, because the body and the policy header
  // must carry the same value. A nonce kept across responses would be known in advance and lose
  // its purpose.
  const std::string nonce = newNonce();
  // This status speaks for the page alone. Whether the views answer shows later, in the browser:
  // the script asks for all three together, so if one fails none of the tables is redrawn, the old
  // rows stay and an error line appears. The next attempt starts three seconds after the last one
  // has ended, so slow answers do not pile up.
  resp.status = 200;
  // The charset is needed because the template holds characters outside ASCII, such as the "…" of
  // its loading text.
  resp.contentType = "text/html; charset=utf-8";
  // The policy below starts from default-src 'none', so whatever the page gains later needs its
  // own permission: another script or style tag needs the @NONCE@ mark, an image needs img-src
  // changed, and a request to another host needs connect-src widened. Style attributes and
  // onclick-style handlers in the markup are refused even so, since a nonce covers only whole
  // elements; the script therefore works with class names and properties.
  resp.body = statusPageHtml(nonce);
  // Only the page's own script and style run, and it talks only to this dispatcher.
  resp.headers.push_back(
      {"Content-Security-Policy", "default-src 'none'; script-src 'nonce-" + nonce + "'; style-src 'nonce-" + nonce +
                                      "'; connect-src 'self'; img-src 'none'; base-uri 'none'; form-action 'none'; "
                                      "frame-ancestors 'none'"});
  // Keeps browsers to the declared content type instead of guessing one from the body.
  resp.headers.push_back({"X-Content-Type-Options", "nosniff"});
  // The script also accepts a key in the query part of the address, and a browser may pass that
  // part on as the referrer when a link is followed. With this header the address stays out of
  // such requests, including those to Forgejo.
  resp.headers.push_back({"Referrer-Policy", "no-referrer"});
  // The browser keeps no copy, so opening the page again fetches it with a new nonce and with the
  // script that belongs to the running dispatcher, not one left over from before an update.
  resp.headers.push_back({"Cache-Control", "no-store"});
}

}  // namespace kolta
