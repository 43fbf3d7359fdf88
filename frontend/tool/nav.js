// 网址导航: categories and their sites (add, edit, move, delete, open), search, invalid sites, the
// settings, the classification model and the import of browser bookmarks.
import { call } from "./bridge.js";
import { whileLoading } from "./fields.js";

export async function mount(root, { status, fail }) {
  const $ = (id) => root.querySelector(`#${id}`);
  const sitesBox = $("nav-sites");
  const search = $("nav-search");
  const form = $("nav-site-form");
  let categories = [];
  let category = 0; // 0: every category
  let sites = [];
  let mode = "category"; // "category", "search" or "invalid"
  let editing = 0; // the site in the form, 0 for a new one
  let selected = -1;

  // ---- categories ----

  async function refreshCategories() {
    try {
      categories = await call("NavService", "Categories");
    } catch (e) {
      fail(e, "读取分类");
      return;
    }
    const box = $("nav-categories");
    box.replaceChildren();
    const all = document.createElement("li");
    const allBtn = document.createElement("button");
    allBtn.type = "button";
    allBtn.className = "cat";
    allBtn.dataset.id = "0";
    allBtn.textContent = "全部";
    allBtn.setAttribute("aria-pressed", category === 0 && mode === "category" ? "true" : "false");
    all.append(allBtn);
    box.append(all);
    categories.forEach((c, i) => {
      const li = document.createElement("li");
      li.dataset.id = String(c.id);
      const b = document.createElement("button");
      b.type = "button";
      b.className = "cat";
      b.dataset.id = String(c.id);
      b.textContent = `${c.name}（${c.count}）`;
      b.setAttribute("aria-pressed", category === c.id && mode === "category" ? "true" : "false");
      li.append(b);
      // Only the category in view carries its own buttons: four of them beside every name leave the
      // sidebar too narrow for the names.
      if (category !== c.id || mode !== "category") {
        box.append(li);
        return;
      }
      const actions = document.createElement("div");
      actions.className = "cat-actions";
      for (const [action, label, title] of [
        ["cat-up", "↑", "上移"],
        ["cat-down", "↓", "下移"],
        ["cat-rename", "改", "重命名"],
        ["cat-delete", "删", "删除分类及其网址"],
      ]) {
        const x = document.createElement("button");
        x.type = "button";
        x.className = "small";
        x.dataset.action = action;
        x.dataset.index = String(i);
        x.textContent = label;
        x.title = title;
        x.setAttribute("aria-label", `${title} ${c.name}`);
        actions.append(x);
      }
      li.append(actions);
      box.append(li);
    });
    const sel = $("site-category");
    const keep = sel.value;
    sel.replaceChildren();
    for (const c of categories) {
      const o = document.createElement("option");
      o.value = String(c.id);
      o.textContent = c.name;
      sel.append(o);
    }
    if (keep) sel.value = keep;
  }

  $("nav-categories").addEventListener("click", async (ev) => {
    const b = ev.target.closest("button");
    if (!b) return;
    if (b.classList.contains("cat")) {
      category = Number(b.dataset.id);
      mode = "category";
      search.value = "";
      $("nav-invalid-toggle").setAttribute("aria-pressed", "false");
      refresh();
      return;
    }
    const i = Number(b.dataset.index);
    const c = categories[i];
    if (!c) return;
    try {
      if (b.dataset.action === "cat-up") await call("NavService", "MoveCategory", c.id, Math.max(0, i - 1));
      else if (b.dataset.action === "cat-down") await call("NavService", "MoveCategory", c.id, i + 1);
      else if (b.dataset.action === "cat-rename") {
        const name = window.prompt("新的分类名称", c.name);
        if (name === null) return;
        await call("NavService", "RenameCategory", c.id, name);
      } else if (b.dataset.action === "cat-delete") {
        if (!window.confirm(`删除分类「${c.name}」及其 ${c.count} 个网址？`)) return;
        await call("NavService", "DeleteCategory", c.id);
        if (category === c.id) category = 0;
      }
    } catch (e) {
      fail(e, "修改分类");
    }
    refresh();
  });

  $("nav-cat-form").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const name = $("nav-cat-name").value.trim();
    if (!name) return;
    try {
      category = await call("NavService", "AddCategory", name);
      mode = "category";
      $("nav-cat-name").value = "";
      status("分类已添加");
    } catch (e) {
      fail(e, "添加分类");
    }
    refresh();
  });

  // ---- sites ----

  function render() {
    sitesBox.replaceChildren();
    sites.forEach((s, i) => {
      const li = document.createElement("li");
      li.className = "site" + (s.status === 1 ? " invalid" : "");
      li.dataset.id = String(s.id);
      li.setAttribute("aria-selected", i === selected ? "true" : "false");
      const t = document.createElement("div");
      t.className = "title";
      if (typeof s.favicon === "string" && s.favicon.startsWith("data:image/")) {
        const img = document.createElement("img");
        img.src = s.favicon;
        img.alt = "";
        t.append(img);
      }
      const name = document.createElement("span");
      name.textContent = s.title || s.url;
      t.append(name);
      const u = document.createElement("div");
      u.className = "url";
      u.textContent = s.url;
      li.append(t, u);
      if (s.desc) {
        const d = document.createElement("div");
        d.className = "meta";
        d.textContent = s.desc;
        li.append(d);
      }
      if (s.status === 1) {
        const d = document.createElement("div");
        d.className = "error";
        d.textContent = `已失效${s.last_error ? "：" + s.last_error : ""}`;
        li.append(d);
      }
      const actions = document.createElement("div");
      actions.className = "actions";
      for (const [action, label] of [["open", "打开"], ["edit", "编辑"], ["up", "上移"], ["down", "下移"], ["delete", "删除"]]) {
        const b = document.createElement("button");
        b.type = "button";
        b.dataset.action = action;
        b.dataset.index = String(i);
        b.textContent = label;
        actions.append(b);
      }
      li.append(actions);
      sitesBox.append(li);
    });
    $("nav-empty").hidden = sites.length > 0;
    $("nav-invalid-bar").hidden = mode !== "invalid" || sites.length === 0;
  }

  async function refresh() {
    await refreshCategories();
    try {
      const q = search.value.trim();
      if (mode === "invalid") sites = await call("NavService", "InvalidSites");
      else if (q) {
        mode = "search";
        sites = await call("NavService", "Search", q);
      } else {
        if (mode === "search") mode = "category";
        sites = await call("NavService", "Sites", category);
      }
    } catch (e) {
      fail(e, "读取网址");
      return;
    }
    if (selected >= sites.length) selected = sites.length - 1;
    render();
  }

  async function openSite(s) {
    try {
      await call("NavService", "Open", s.url);
      status(`已在浏览器中打开 ${s.url}`);
    } catch (e) {
      fail(e, "打开网址");
    }
  }

  sitesBox.addEventListener("click", async (ev) => {
    const b = ev.target.closest("button[data-action]");
    if (!b) return;
    const i = Number(b.dataset.index);
    const s = sites[i];
    if (!s) return;
    try {
      if (b.dataset.action === "open") return openSite(s);
      if (b.dataset.action === "edit") return showForm(s);
      if (b.dataset.action === "up") await call("NavService", "MoveSite", s.id, Math.max(0, i - 1));
      else if (b.dataset.action === "down") await call("NavService", "MoveSite", s.id, i + 1);
      else if (b.dataset.action === "delete") {
        if (!window.confirm(`删除「${s.title || s.url}」？`)) return;
        await call("NavService", "DeleteSite", s.id);
        status("已删除");
      }
    } catch (e) {
      fail(e, "修改网址");
    }
    refresh();
  });

  function showForm(site) {
    editing = site ? site.id : 0;
    form.hidden = false;
    $("site-title").value = site ? site.title : "";
    $("site-url").value = site ? site.url : "";
    // A saved site keeps its address: the store changes only its title, description and category.
    $("site-url").readOnly = Boolean(site);
    $("site-url-fixed").hidden = !site;
    $("site-desc").value = site ? site.desc : "";
    const cat = site ? site.category_id : category || (categories[0] && categories[0].id) || 0;
    if (cat) $("site-category").value = String(cat);
    (site ? $("site-title") : $("site-url")).focus();
  }
  $("nav-add").addEventListener("click", async () => {
    if (categories.length === 0) {
      try {
        await call("NavService", "AddCategory", "");
      } catch (e) {
        fail(e, "添加分类");
      }
      await refreshCategories();
    }
    showForm(null);
  });
  $("site-cancel").addEventListener("click", () => {
    form.hidden = true;
  });
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const cat = Number($("site-category").value) || 0;
    try {
      if (editing) {
        await call("NavService", "UpdateSite", editing, cat, $("site-title").value, $("site-desc").value);
      } else {
        await call("NavService", "AddSite", cat, $("site-title").value, $("site-url").value, $("site-desc").value);
      }
      form.hidden = true;
      status("已保存");
    } catch (e) {
      fail(e, "保存网址");
    }
    refresh();
  });

  let searchTimer = 0;
  search.addEventListener("input", () => {
    clearTimeout(searchTimer);
    selected = 0;
    searchTimer = setTimeout(refresh, 150);
  });
  search.addEventListener("keydown", (ev) => {
    if (ev.key === "Enter" && sites.length > 0) {
      ev.preventDefault();
      openSite(sites[Math.max(0, selected)]);
    } else if (ev.key === "ArrowDown" || ev.key === "ArrowUp") {
      ev.preventDefault();
      selected = ev.key === "ArrowDown" ? Math.min(sites.length - 1, selected + 1) : Math.max(0, selected - 1);
      render();
    } else if (ev.key === "Escape") {
      search.value = "";
      refresh();
    }
  });
  root.ownerDocument.addEventListener("keydown", (ev) => {
    if (ev.key === "/" && !(ev.target instanceof HTMLInputElement) && !(ev.target instanceof HTMLTextAreaElement)) {
      ev.preventDefault();
      search.focus();
    }
  });

  // ---- invalid sites ----

  $("nav-invalid-toggle").addEventListener("click", () => {
    mode = mode === "invalid" ? "category" : "invalid";
    $("nav-invalid-toggle").setAttribute("aria-pressed", mode === "invalid" ? "true" : "false");
    refresh();
  });
  $("nav-invalid-delete").addEventListener("click", async () => {
    if (!window.confirm("删除全部失效网址？")) return;
    try {
      const n = await call("NavService", "DeleteInvalidSites");
      status(`已删除 ${n} 个失效网址`);
    } catch (e) {
      fail(e, "删除失效网址");
    }
    refresh();
  });

  // ---- settings, model, bookmark import ----

  const panel = $("nav-settings");
  function showSettings(s) {
    $("nav-engines").value = s.engines.map((e) => `${e.name}|${e.url}`).join("\n");
    $("nav-check-enabled").checked = s.check_enabled;
    $("nav-check-days").value = String(s.check_interval_days);
    $("nav-auto-remove").checked = s.auto_remove_invalid;
  }
  $("nav-settings-toggle").addEventListener("click", async () => {
    panel.hidden = !panel.hidden;
    $("nav-settings-toggle").setAttribute("aria-expanded", panel.hidden ? "false" : "true");
    if (panel.hidden) return;
    try {
      await whileLoading(panel, async () => {
        showSettings(await call("NavService", "GetSettings"));
        const models = await call("NavService", "Models");
        const sel = $("nav-model");
        sel.replaceChildren();
        const def = document.createElement("option");
        def.value = "";
        def.textContent = "主程序默认模型";
        sel.append(def);
        for (const m of models) {
          const o = document.createElement("option");
          o.value = m.id;
          o.textContent = `${m.name}（${m.model}）${m.is_default ? " · 默认" : ""}`;
          sel.append(o);
        }
        // A saved id the host no longer has stays on the host's default, which is what the
        // classification then uses.
        const chosen = await call("NavService", "ChosenModel");
        sel.value = models.some((m) => m.id === chosen) ? chosen : "";
      });
    } catch (e) {
      fail(e, "读取设置");
    }
  });
  $("nav-settings-save").addEventListener("click", async () => {
    const engines = $("nav-engines")
      .value.split("\n")
      .map((l) => l.split("|"))
      .filter((p) => p.length >= 2)
      .map(([name, ...rest]) => ({ name: name.trim(), url: rest.join("|").trim() }));
    try {
      showSettings(
        await call("NavService", "SaveSettings", {
          engines,
          check_enabled: $("nav-check-enabled").checked,
          check_interval_days: Math.trunc(Number($("nav-check-days").value) || 7),
          auto_remove_invalid: $("nav-auto-remove").checked,
        }),
      );
      status("设置已保存");
    } catch (e) {
      fail(e, "保存设置");
    }
  });
  $("nav-model").addEventListener("change", async (ev) => {
    try {
      await call("NavService", "ChooseModel", ev.target.value);
      status("模型已选择");
    } catch (e) {
      fail(e, "选择模型");
    }
  });
  // The browser's own file field shows its button and its "no file" text in the browser's language.
  $("nav-import-pick").addEventListener("click", () => $("nav-import-file").click());
  $("nav-import-file").addEventListener("change", () => {
    const file = $("nav-import-file").files && $("nav-import-file").files[0];
    $("nav-import-file-name").textContent = file ? file.name : "未选择文件";
  });
  $("nav-import").addEventListener("click", async () => {
    const file = $("nav-import-file").files && $("nav-import-file").files[0];
    const out = $("nav-import-result");
    if (!file) {
      out.textContent = "请先选择书签文件（浏览器导出的 HTML）";
      return;
    }
    out.textContent = "正在导入…";
    try {
      const html = await file.text();
      const r = await call("NavService", "ImportBookmarks", html, $("nav-import-ai").checked);
      const cats = Object.entries(r.categories).map(([k, v]) => `${k} ${v}`).join("，");
      out.textContent = `已导入 ${r.imported} / ${r.total} 个网址${r.ai_count ? `，模型分类 ${r.ai_count} 个` : ""}：${cats}`;
      out.dataset.imported = String(r.imported);
      category = 0;
      mode = "category";
    } catch (e) {
      out.textContent = "";
      fail(e, "导入书签");
    }
    refresh();
  });

  await refresh();
  return {
    shown() {
      refresh();
    },
    async openItem(item) {
      if (!item || !item.payload) return;
      search.value = item.payload;
      await refresh();
    },
  };
}
