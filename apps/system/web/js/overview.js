import { get } from "./api.js";
import { h, section, statusLine, formatTime } from "./ui.js";

export async function render(root, ctx) {
  const status = statusLine();
  const me = h("dl", { class: "kv", id: "whoami" });
  const node = h("dl", { class: "kv", id: "node-info" });
  root.append(
    h("h1", {}, "Overview"),
    section("Who am I", me),
    section("This node", node),
    status.el,
  );
  try {
    const r = await get("/api/auth/me");
    ctx.user = r.user;
    me.replaceChildren(h("dt", {}, "Username"), h("dd", {}, r.user.username), h("dt", {}, "Account created"), h("dd", {}, formatTime(r.user.createdAt)));
    const clocks = await get("/api/sync/clocks");
    const domains = Object.entries(clocks.domains || {});
    node.replaceChildren(
      h("dt", {}, "Node id"), h("dd", { class: "mono" }, clocks.nodeId),
      h("dt", {}, "Replicated domains"),
      h("dd", {}, domains.length === 0 ? "none yet" : h("ul", { class: "plain" }, domains.map(([d, s]) => h("li", {}, h("span", { class: "mono" }, d), ` — clock ${s.lastAppliedLamport ?? 0}`)))),
    );
  } catch (err) {
    status.error(err);
  }
}
