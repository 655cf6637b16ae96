// The desk's script. Data reaches the page only through textContent and createElement, never
// as markup, so that no client text can become an element or a script.
"use strict";

// Fills each <ul data-list-source="URL"> with one <li> per text of the JSON array at URL.
async function fillLists() {
  for (const list of document.querySelectorAll("ul[data-list-source]")) {
    const response = await fetch(list.dataset.listSource, {credentials: "same-origin"});
    if (!response.ok) {
      list.dataset.state = "failed";
      continue;
    }
    const texts = await response.json();
    list.replaceChildren(...texts.map((text) => {
      const item = document.createElement("li");
      item.textContent = text;
      return item;
    }));
    list.dataset.state = "filled";
  }
}

document.addEventListener("DOMContentLoaded", () => {
  document.documentElement.dataset.script = "ran";
  fillLists().catch(() => {
    document.documentElement.dataset.script = "failed";
  });
});
