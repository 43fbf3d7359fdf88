// The AI model settings on the settings page: chat models (list, form, default, fail-over), the OCR,
// rerank and embedding models, connection tests, the file-heat switch and the program's version.
// Keys are typed into password fields and never shown again: the list shows the masked key only.
// Every error is shown as the program words it.

import { call, hasService } from "./bridge.js";
import { $, el } from "./ui.js";

const SVC = "ConfigService";
let llmProviders = [];
let editing = null; // the item being edited, or null for a new model

function errText(e) {
  return e && e.message ? e.message : String(e);
}

// Runs `fn` with `buttons` disabled, so a second press cannot start a second call.
async function busy(buttons, fn) {
  for (const b of buttons) b.disabled = true;
  try {
    return await fn();
  } finally {
    for (const b of buttons) b.disabled = false;
  }
}

function showResult(node, r) {
  node.hidden = false;
  node.classList.toggle("ok", Boolean(r.ok));
  node.classList.toggle("failed", !r.ok);
  node.textContent = r.ok
    ? `连接成功 · ${r.latency_ms} ms${r.reply ? ` · ${r.reply}` : ""}`
    : r.error || "连接失败";
}

function showFailure(node, e) {
  node.hidden = false;
  node.classList.remove("ok");
  node.classList.add("failed");
  node.textContent = errText(e);
}

function input(id, label, props = {}) {
  const field = el("input", { id, ...props });
  return { field, row: el("label", { className: "settings-row", for: id }, label, " ", field) };
}

// ---- chat models ----

async function refreshLLMList() {
  const list = $("llm-list");
  let items = [];
  try {
    items = (await call(SVC, "ListLLMSettings")) || [];
  } catch (e) {
    list.replaceChildren(el("li", { className: "failed" }, errText(e)));
    return;
  }
  if (items.length === 0) {
    list.replaceChildren(el("li", { className: "muted" }, "尚未添加模型"));
    return;
  }
  list.replaceChildren(
    ...items.map((it) => {
      const result = el("p", { className: "model-test-result", role: "status", hidden: true });
      const test = el("button", { type: "button", "data-action": "test" }, "测试连接");
      const makeDefault = el("button", { type: "button", "data-action": "default", disabled: it.is_default }, "设为默认");
      const edit = el("button", { type: "button", "data-action": "edit" }, "编辑");
      const del = el("button", { type: "button", "data-action": "delete" }, "删除");
      const li = el(
        "li",
        { "data-llm-id": it.id, "data-default": it.is_default ? "true" : "false" },
        el("span", { className: "model-name" }, it.name),
        it.is_default ? el("span", { className: "model-default" }, "默认") : null,
        el("span", { className: "muted" }, ` ${it.provider_name} · ${it.model || "（默认模型）"} · `),
        el("span", { className: "model-key" }, it.api_key_masked || "无 Key"),
        el("span", { className: "model-actions" }, test, makeDefault, edit, del),
        result,
      );
      test.addEventListener("click", () =>
        busy([test], async () => {
          try {
            showResult(result, await call(SVC, "TestLLMSettings", it.id, "", "", "", ""));
          } catch (e) {
            showFailure(result, e);
          }
        }),
      );
      makeDefault.addEventListener("click", () =>
        busy([makeDefault], async () => {
          try {
            await call(SVC, "SetDefaultLLMSetting", it.id);
            await refreshLLMList();
          } catch (e) {
            showFailure(result, e);
          }
        }),
      );
      edit.addEventListener("click", () => openForm(it));
      del.addEventListener("click", () => {
        if (!window.confirm(`删除模型「${it.name}」？`)) return;
        busy([del], async () => {
          try {
            await call(SVC, "DeleteLLMSetting", it.id);
            if (editing && editing.id === it.id) closeForm();
            await refreshLLMList();
          } catch (e) {
            showFailure(result, e);
          }
        });
      });
      return li;
    }),
  );
}

function providerRow(id) {
  return llmProviders.find((p) => p.id === id) || null;
}

function syncProviderFields() {
  const row = providerRow($("llm-provider").value);
  const custom = $("llm-provider").value === "custom";
  $("llm-base-url").placeholder = custom ? "https://…/v1" : (row && row.base_url) || "";
  $("llm-base-url").required = custom;
  $("llm-model").required = custom;
  const models = $("llm-model-options");
  const known = (row && row.models) || [];
  models.replaceChildren(
    ...known.map((m) => {
      const pick = el("button", { type: "button", className: "model-choice" }, m);
      pick.dataset.model = m;
      pick.addEventListener("click", () => {
        $("llm-model").value = m;
        $("llm-model").focus({ preventScroll: true });
      });
      return pick;
    }),
  );
  models.hidden = known.length === 0;
  $("llm-model").placeholder = custom ? "模型 ID" : (row && row.models && row.models[0]) || "";
}

function openForm(item) {
  editing = item;
  const form = $("llm-form");
  form.hidden = false;
  $("llm-form-title").textContent = item ? `编辑「${item.name}」` : "添加模型";
  $("llm-name").value = item ? item.name : "";
  $("llm-provider").value = item ? item.provider : (llmProviders[0] && llmProviders[0].id) || "custom";
  $("llm-base-url").value = item ? item.base_url : "";
  $("llm-model").value = item ? item.model : "";
  $("llm-key").value = "";
  $("llm-key").placeholder = item && item.api_key_masked ? item.api_key_masked : "API Key";
  $("llm-key").required = !item;
  $("adv-context-input").value = item ? item.context_input : 0;
  $("adv-context-output").value = item ? item.context_output : 0;
  $("adv-tool-rounds").value = item ? item.tool_rounds : 0;
  $("adv-vision").value = item && item.vision ? item.vision : "yes";
  $("adv-thinking").value = item && item.thinking ? item.thinking : "auto";
  $("adv-temperature").value = item ? item.temperature : "";
  $("adv-top-p").value = item ? item.top_p : "";
  $("adv-top-k").value = item ? item.top_k : "";
  $("llm-form-result").hidden = true;
  syncProviderFields();
  // The form opens where it is; focusing its first field must not also scroll that field to the
  // middle of the page, which moves the fields under the pointer just before the user's next click.
  // The page scrolls only as far as needed to show the form.
  $("llm-provider").focus({ preventScroll: true });
  form.scrollIntoView({ block: "nearest" });
}

function closeForm() {
  editing = null;
  $("llm-form").hidden = true;
  $("llm-add").focus({ preventScroll: true });
}

function advanced() {
  const n = (id) => Math.max(0, Math.trunc(Number($(id).value) || 0));
  return {
    context_input: n("adv-context-input"),
    context_output: n("adv-context-output"),
    tool_rounds: n("adv-tool-rounds"),
    vision: $("adv-vision").value,
    thinking: $("adv-thinking").value,
    temperature: $("adv-temperature").value,
    top_p: $("adv-top-p").value,
    top_k: $("adv-top-k").value,
  };
}

function buildLLMSection() {
  const provider = el("select", { id: "llm-provider" }, ...llmProviders.map((p) => el("option", { value: p.id }, p.name)));
  const name = input("llm-name", "名称", { type: "text", placeholder: "留空时使用服务商名称" });
  const base = input("llm-base-url", "API 地址", { type: "url", autocomplete: "off", spellcheck: "false" });
  const model = input("llm-model", "模型", { type: "text", autocomplete: "off" });
  const key = input("llm-key", "API Key", { type: "password", autocomplete: "new-password" });
  const num = (id, label) => input(id, label, { type: "number", min: "0", step: "1" }).row;
  const text = (id, label) => input(id, label, { type: "text" }).row;
  const save = el("button", { type: "submit", className: "primary", id: "llm-save" }, "保存");
  const test = el("button", { type: "button", id: "llm-test" }, "测试连接");
  const cancel = el("button", { type: "button", id: "llm-cancel" }, "取消");
  const form = el(
    "form",
    { id: "llm-form", className: "model-form", hidden: true, "aria-labelledby": "llm-form-title" },
    el("h4", { id: "llm-form-title" }, "添加模型"),
    el("label", { className: "settings-row", for: "llm-provider" }, "服务商 ", provider),
    name.row,
    base.row,
    model.row,
    // The provider's models as buttons in the page, not as the field's suggestion list: WebKitGTK
    // shows that list as a popup over the next field, and the popup takes the click meant for it.
    el("p", { id: "llm-model-options", className: "model-choices", "aria-label": "常用模型" }),
    key.row,
    el(
      "details",
      null,
      el("summary", null, "高级参数"),
      num("adv-context-input", "上下文输入上限"),
      num("adv-context-output", "输出上限"),
      num("adv-tool-rounds", "工具调用轮数"),
      el(
        "label",
        { className: "settings-row", for: "adv-vision" },
        "支持图片 ",
        el("select", { id: "adv-vision" }, el("option", { value: "yes" }, "是"), el("option", { value: "no" }, "否")),
      ),
      el(
        "label",
        { className: "settings-row", for: "adv-thinking" },
        "深度思考 ",
        el(
          "select",
          { id: "adv-thinking" },
          el("option", { value: "auto" }, "自动"),
          el("option", { value: "on" }, "开启"),
          el("option", { value: "off" }, "关闭"),
        ),
      ),
      text("adv-temperature", "temperature"),
      text("adv-top-p", "top_p"),
      text("adv-top-k", "top_k"),
    ),
    el("div", { className: "dialog-actions" }, save, test, cancel),
    el("p", { id: "llm-form-result", className: "model-test-result", role: "status", hidden: true }),
  );
  provider.addEventListener("change", syncProviderFields);
  cancel.addEventListener("click", closeForm);
  form.addEventListener("keydown", (ev) => {
    if (ev.key === "Escape") closeForm();
  });
  form.addEventListener("submit", (ev) => {
    ev.preventDefault();
    busy([save, test], async () => {
      try {
        await call(SVC, "SaveLLMSetting", editing ? editing.id : "", $("llm-name").value, provider.value,
                   $("llm-key").value, $("llm-base-url").value, $("llm-model").value, advanced());
        closeForm();
        await refreshLLMList();
      } catch (e) {
        showFailure($("llm-form-result"), e);
      }
    });
  });
  test.addEventListener("click", () =>
    busy([save, test], async () => {
      try {
        const r = await call(SVC, "TestLLMSettings", editing ? editing.id : "", provider.value, $("llm-key").value,
                             $("llm-base-url").value, $("llm-model").value);
        showResult($("llm-form-result"), r);
      } catch (e) {
        showFailure($("llm-form-result"), e);
      }
    }),
  );

  const add = el("button", { type: "button", id: "llm-add" }, "添加模型");
  add.addEventListener("click", () => openForm(null));
  const failover = el("input", { type: "checkbox", id: "llm-failover" });
  failover.addEventListener("change", () =>
    busy([failover], async () => {
      try {
        await call(SVC, "SetAutoFailoverLLM", failover.checked);
      } catch (e) {
        failover.checked = !failover.checked;
        showFailure($("llm-form-result"), e);
      }
    }),
  );
  return el(
    "section",
    { className: "model-section", "aria-labelledby": "llm-title" },
    el("h3", { id: "llm-title" }, "对话模型"),
    el("ul", { id: "llm-list", className: "model-list" }),
    el("p", null, add),
    el("label", { className: "settings-row", for: "llm-failover" }, failover, " 当前模型失败时自动切换到其他模型"),
    form,
  );
}

// ---- single-model slots ----

const SLOTS = [
  { id: "ocr", title: "在线 OCR 模型", providers: "GetOCRProviders", get: "GetOCRSetting", save: "SaveOCRSetting", test: "TestOCRSetting" },
  { id: "rerank", title: "重排模型", providers: "GetRerankProviders", get: "GetRerankSetting", save: "SaveRerankSetting", test: "TestRerankSetting", rerank: true },
  { id: "embed", title: "文本向量模型", providers: "GetEmbeddingProviders", get: "GetTextEmbeddingSetting", save: "SaveTextEmbeddingSetting", test: "TestTextEmbeddingSetting" },
  { id: "vlembed", title: "图文向量模型", providers: "GetEmbeddingProviders", get: "GetVLEmbeddingSetting", save: "SaveVLEmbeddingSetting", test: "TestVLEmbeddingSetting" },
];

async function buildSlot(slot) {
  const p = (name) => `${slot.id}-${name}`;
  // Both are asked for at once; the setting's failure is shown once the slot is built.
  const [listed, setting] = await Promise.allSettled([call(SVC, slot.providers), call(SVC, slot.get)]);
  const providers = (listed.status === "fulfilled" && listed.value) || [];
  const provider = el("select", { id: p("provider") }, ...providers.map((r) => el("option", { value: r.id }, r.name)));
  const base = input(p("base-url"), "API 地址", { type: "url", autocomplete: "off", spellcheck: "false" });
  const model = input(p("model"), "模型", { type: "text", autocomplete: "off" });
  const key = input(p("key"), "API Key", { type: "password", autocomplete: "new-password" });
  const enabled = slot.rerank ? el("input", { type: "checkbox", id: p("enabled") }) : null;
  const topN = slot.rerank ? input(p("top-n"), "返回条数 top_n", { type: "number", min: "0", max: "20", step: "1" }) : null;
  const save = el("button", { type: "button", className: "primary", id: p("save") }, "保存");
  const test = el("button", { type: "button", id: p("test") }, "测试连接");
  const result = el("p", { id: p("result"), className: "model-test-result", role: "status", hidden: true });

  const fill = (s) => {
    if (!s) return;
    provider.value = s.provider;
    base.field.value = s.base_url;
    model.field.value = s.model;
    key.field.value = "";
    key.field.placeholder = s.api_key_masked || "API Key";
    if (enabled) enabled.checked = Boolean(s.enabled);
    if (topN) topN.field.value = s.top_n;
  };
  if (setting.status === "fulfilled") fill(setting.value);
  else showFailure(result, setting.reason);
  const values = () => [provider.value, key.field.value, base.field.value, model.field.value];
  save.addEventListener("click", () =>
    busy([save, test], async () => {
      try {
        const args = slot.rerank
          ? [enabled.checked, ...values(), Math.min(20, Math.max(0, Math.trunc(Number(topN.field.value) || 0)))]
          : values();
        fill(await call(SVC, slot.save, ...args));
        result.hidden = false;
        result.classList.remove("failed");
        result.textContent = "已保存";
      } catch (e) {
        showFailure(result, e);
      }
    }),
  );
  test.addEventListener("click", () =>
    busy([save, test], async () => {
      try {
        showResult(result, await call(SVC, slot.test, ...values()));
      } catch (e) {
        showFailure(result, e);
      }
    }),
  );
  return el(
    "fieldset",
    { className: "model-section", id: p("slot") },
    el("legend", null, slot.title),
    enabled ? el("label", { className: "settings-row", for: p("enabled") }, enabled, " 启用重排") : null,
    el("label", { className: "settings-row", for: p("provider") }, "服务商 ", provider),
    base.row,
    model.row,
    key.row,
    topN ? topN.row : null,
    el("div", { className: "dialog-actions" }, save, test),
    result,
  );
}

// ---- heat and version ----

async function buildGeneral() {
  const heat = el("input", { type: "checkbox", id: "heat-enabled" });
  const version = el("span", { id: "app-version" });
  const [enabled, current] = await Promise.allSettled([call(SVC, "GetHeatEnabled"), call(SVC, "GetVersion")]);
  if (enabled.status === "rejected") version.textContent = errText(enabled.reason);
  else {
    heat.checked = Boolean(enabled.value);
    version.textContent = current.status === "fulfilled" ? current.value : errText(current.reason);
  }
  const note = el("p", { className: "model-test-result", role: "status", hidden: true });
  heat.addEventListener("change", () =>
    busy([heat], async () => {
      try {
        await call(SVC, "SetHeatEnabled", heat.checked);
      } catch (e) {
        heat.checked = !heat.checked;
        showFailure(note, e);
      }
    }),
  );
  return el(
    "div",
    null,
    el("label", { className: "settings-row", for: "heat-enabled" }, heat, " 记录文件热度（常用文件排在前面）"),
    note,
    el("p", { className: "settings-row" }, "版本 ", version),
  );
}

export async function initModelSettings() {
  const root = $("model-settings");
  if (!root || !hasService(SVC)) return;
  // Every part reads its own state, so all are asked for at once; they are placed in their order.
  const [providers, general, slots, failover] = await Promise.all([
    call(SVC, "GetLLMProviders").catch(() => []),
    buildGeneral(),
    Promise.all(SLOTS.map(buildSlot)),
    // the switch stays off on a failure; a change would show the error
    call(SVC, "GetAutoFailoverLLM").catch(() => false),
  ]);
  llmProviders = providers || [];
  root.replaceChildren(general, el("h3", null, "AI 模型"), buildLLMSection(), ...slots);
  root.hidden = false;
  $("llm-failover").checked = Boolean(failover);
  await refreshLLMList();
}
