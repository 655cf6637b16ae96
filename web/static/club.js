// The desk's script. On the list: the search narrows the list as one types, and the list follows
// other desks' changes through the server's event stream. When the session has ended (401), it
// goes to the login page, which comes back here after the login; when the list cannot be loaded
// (the store out of reach) a warning above it says why, until a load succeeds. The list's markup
// comes from the server, which escapes every client text; it is parsed as an inert document and
// its nodes moved in, so no script of it can run. On the client form: a known sport code fills in
// its sport, as the console offers it.
"use strict";

function listParams(list) {
  const params = new URLSearchParams(window.location.search);
  const search = document.getElementById("search");
  if (search) {
    params.set("q", search.value);
    params.delete("page");
  }
  return params;
}

function goToLogin() {
  const here = window.location.pathname + window.location.search;
  window.location.assign("/login?next=" + encodeURIComponent(here));
}

// Shows `text` as a warning above the list, or takes the warning away when `text` is "".
function warn(list, text) {
  let line = document.getElementById("list-problem");
  if (!text) {
    if (line) {
      line.remove();
    }
    return;
  }
  if (!line) {
    line = document.createElement("p");
    line.id = "list-problem";
    line.className = "warning";
    line.setAttribute("role", "alert");
    list.before(line);
  }
  line.textContent = "The list could not be brought up to date: " + text;
}

// Fills the sport in when the sport code typed is one the registry knows, unless a sport other
// than the one filled in before was typed.
function offerSports() {
  const code = document.querySelector("input[name='sport_code'][list]");
  const sport = document.querySelector("input[name='sport']");
  const codes = document.getElementById("sport-codes");
  if (!code || !sport || !codes) {
    return;
  }
  let offered = "";
  code.addEventListener("input", () => {
    const option = Array.from(codes.options).find((o) => o.value === code.value.trim());
    if (option && (sport.value.trim() === "" || sport.value === offered)) {
      sport.value = option.label;
      offered = option.label;
    }
  });
}

async function reloadList(list) {
  const response = await fetch(list.dataset.fragment + "?" + listParams(list).toString(),
                               {credentials: "same-origin"});
  if (response.status === 401) {
    list.dataset.state = "logged-out";
    goToLogin();
    return;
  }
  if (!response.ok) {
    list.dataset.state = "failed";
    warn(list, (await response.text()).trim() || "the list could not be loaded");
    return;
  }
  warn(list, "");
  const parsed = new DOMParser().parseFromString(await response.text(), "text/html");
  list.replaceChildren(...parsed.body.childNodes);
  list.dataset.state = "loaded";
  list.dataset.loads = String(Number(list.dataset.loads || "0") + 1);
}

document.addEventListener("DOMContentLoaded", () => {
  document.documentElement.dataset.script = "ran";
  offerSports();
  const list = document.getElementById("list");
  if (!list) {
    return;
  }
  const search = document.getElementById("search");
  if (search) {
    let timer = 0;
    search.addEventListener("input", () => {
      clearTimeout(timer);
      timer = setTimeout(() => reloadList(list).catch(() => {
        list.dataset.state = "failed";
      }), 150);
    });
  }
  if (list.dataset.events && window.EventSource) {
    const events = new EventSource(list.dataset.events);
    events.addEventListener("open", () => {
      list.dataset.events = "open";
    });
    events.addEventListener("change", () => {
      reloadList(list).catch(() => {
        list.dataset.state = "failed";
      });
    });
    // A stream refused for good (its status is not shown to scripts, 401 among them): the
    // list's own fetch tells whether the session ended.
    events.addEventListener("error", () => {
      if (events.readyState === EventSource.CLOSED) {
        reloadList(list).catch(() => {
          list.dataset.state = "failed";
        });
      }
    });
  }
});
