import { get, post, del, seg, ApiError } from "./api.js";
import { h, section, statusLine, withBusy, confirmDialog, field, formatTime } from "./ui.js";

const NO_SECRET = "sync secret must be set before listing peers";

export function render(root, ctx, message) {
  const pageStatus = statusLine();
  const nodeInfo = h("dl", { class: "kv", id: "cluster-node" });
  const secretBox = h("div", { id: "secret-section" });
  const peersBox = h("div", { id: "peers-section" });
  const joinBox = h("div", { id: "join-section" });
  root.append(
    h("h1", {}, "Cluster"),
    pageStatus.el,
    section("This node", nodeInfo),
    section("Sync secret", secretBox),
    section("Peers", peersBox),
    section("Join a cluster", joinBox),
  );
  if (message) pageStatus.ok(message);
  const rerender = (msg) => {
    root.replaceChildren();
    render(root, ctx, msg);
  };

  const clocks = get("/api/sync/clocks").then((c) => {
    nodeInfo.replaceChildren(h("dt", {}, "Node id"), h("dd", { class: "mono", id: "node-id" }, c.nodeId), h("dt", {}, "Address"), h("dd", { class: "mono" }, location.origin));
    return c.nodeId;
  }).catch((err) => {
    pageStatus.error(err);
    return "";
  });

  // The peer list doubles as the probe for whether a secret is set.
  const peersStatus = statusLine();
  peersBox.append(peersStatus.el);
  peersStatus.busy("Loading peers…");
  Promise.all([get("/api/admin/sync/peers"), clocks])
    .then(([r, selfId]) => {
      peersStatus.clear();
      secretBox.append(secretSetView());
      peersBox.replaceChildren(peersTable(r.peers || [], rerender, selfId), peersStatus.el);
      joinBox.append(joinForm(ctx, rerender, (r.peers || []).length === 0));
    })
    .catch((err) => {
      if (err instanceof ApiError && err.status === 400 && err.message === NO_SECRET) {
        peersStatus.info("No sync secret is set, so this node has no peers.");
        secretBox.append(secretUnsetView(rerender));
        joinBox.append(joinForm(ctx, rerender, true, true));
        return;
      }
      peersStatus.error(err);
      secretBox.append(secretUnsetView(rerender), secretSetView());
      joinBox.append(joinForm(ctx, rerender, true));
    });
}

function secretUnsetView(rerender) {
  const secret = h("input", { name: "secret", type: "password", autocomplete: "off", class: "wide" });
  const setBtn = h("button", { type: "submit" }, "Set secret");
  const genBtn = h("button", { type: "button", class: "secondary", id: "generate-secret" }, "Generate a new secret");
  const status = statusLine();
  const shown = h("div", { id: "generated-secret" });
  const form = h("form", { id: "set-secret-form" },
    h("p", {}, "Every node of a cluster holds the same secret. Generate one on the first node; on every other node, set the secret revealed on a node of the cluster, then join."),
    field("Secret of the cluster", secret),
    h("div", { class: "actions" }, setBtn, genBtn),
    status.el, shown);
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const r = await withBusy([setBtn, genBtn], status, "Saving the secret…", () => post("/api/admin/sync/secret", { secret: secret.value }));
    if (r.ok) rerender("The sync secret is set. You can now join a cluster.");
  });
  genBtn.addEventListener("click", async () => {
    const r = await withBusy([setBtn, genBtn], status, "Generating a secret…", () => post("/api/admin/sync/secret/generate"));
    if (!r.ok) return;
    setBtn.disabled = genBtn.disabled = true;
    status.ok("A new sync secret is set. Copy it now to set it on the other nodes; you can reveal it again later with your password.");
    shown.replaceChildren(secretDisplay(r.value.secret), h("button", { type: "button", class: "secondary", onclick: () => rerender() }, "Done"));
  });
  return form;
}

function secretDisplay(secret) {
  const out = h("code", { class: "secret", id: "secret-value" }, secret);
  const copy = h("button", { type: "button", class: "secondary small", onclick: async () => {
    try {
      await navigator.clipboard.writeText(secret);
      copy.textContent = "Copied";
    } catch {
      copy.textContent = "Select and copy by hand";
    }
  } }, "Copy");
  return h("div", { class: "secret-box" }, out, copy);
}

function secretSetView() {
  const password = h("input", { name: "password", type: "password", autocomplete: "current-password" });
  const revealBtn = h("button", { type: "submit", class: "secondary" }, "Reveal secret");
  const status = statusLine();
  const shown = h("div");
  const form = h("form", { id: "reveal-secret-form" },
    h("p", {}, "A sync secret is set. Enter your password to see it, for example to set it on a node that is to join."),
    field("Your password", password),
    h("div", { class: "actions" }, revealBtn), status.el, shown);
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    shown.replaceChildren();
    const r = await withBusy(revealBtn, status, "Checking your password…", () => post("/api/admin/sync/secret/reveal", { password: password.value }, { sessionCheck: false }));
    if (r.ok) {
      password.value = "";
      shown.replaceChildren(secretDisplay(r.value.secret));
    }
  });
  return form;
}

function peersTable(peers, rerender, selfId) {
  if (peers.length === 0) return h("p", { class: "muted", id: "peers-empty" }, "No peers yet.");
  const tbody = h("tbody");
  for (const p of peers) {
    const status = statusLine();
    const btn = h("button", { type: "button", class: "danger small" }, "Remove");
    btn.addEventListener("click", async () => {
      const ok = await confirmDialog({
        title: "Remove this peer?",
        text: [`Node ${p.nodeId} at ${p.address || "an unknown address"} is dropped from the peer list of the whole cluster; nodes stop exchanging changes with it.`],
        ok: "Remove",
      });
      if (!ok) return;
      const r = await withBusy(btn, status, "Removing…", () => del(`/api/admin/sync/peers/${seg(p.nodeId)}`));
      if (r.ok) rerender(`Removed peer ${p.nodeId}.`);
    });
    tbody.append(h("tr", { dataset: { nodeId: p.nodeId } },
      h("td", { class: "mono small" }, p.nodeId, p.nodeId === selfId ? h("span", { class: "badge" }, "this node") : null),
      h("td", { class: "mono" }, p.address || h("span", { class: "muted" }, "none")),
      h("td", {}, formatTime(p.lastSeenUtc)),
      h("td", {}, btn, status.el)));
  }
  return h("table", { class: "list", id: "peers-table" },
    h("thead", {}, h("tr", {}, ["Node id", "Address", "Last seen", ""].map((t) => h("th", {}, t)))), tbody);
}

function joinForm(ctx, rerender, peersEmpty, noSecret = false) {
  const peer = h("input", { name: "peer", inputmode: "url", placeholder: "http://node-a.example:23032", class: "wide" });
  const address = h("input", { name: "address", inputmode: "url", value: location.origin, class: "wide" });
  const submit = h("button", { type: "submit" }, "Join");
  const status = statusLine();
  const form = h("form", { id: "join-form" },
    h("p", {}, "Joining copies the cluster's accounts, sessions, apps and records from the peer and replaces what this node has. Afterwards log in with an account of the cluster."),
    noSecret ? h("p", { class: "status info" }, "Set the cluster's sync secret above first.") : null,
    !peersEmpty ? h("p", { class: "status info" }, "This node already has peers; joining needs an empty peer list.") : null,
    field("Address of a node of the cluster", peer),
    field("Address of this node, as the other nodes reach it", address),
    h("div", { class: "actions" }, submit), status.el);
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const ok = await confirmDialog({
      title: "Join the cluster?",
      text: [`This node's accounts, apps and records are replaced by those of ${peer.value || "the peer"}.`, "Your current session may end; you then log in with an account of the cluster."],
      ok: "Join",
    });
    if (!ok) return;
    const r = await withBusy(submit, status, `Joining through ${peer.value}… copying accounts, apps and records`, () =>
      post("/api/admin/sync/join", { peer: peer.value.trim(), address: address.value.trim() }, { sessionCheck: false }));
    if (!r.ok) {
      if (r.error instanceof ApiError && r.error.status === 401) await ctx.recheckSession("Your session has ended. Please log in again.");
      return;
    }
    const msg = `Joined the cluster through ${r.value.peer}.`;
    const still = await ctx.recheckSession(`${msg} This node now has the cluster's accounts: log in with one of them.`);
    if (still) {
      location.hash = "#/cluster";
      rerender(msg);
    }
  });
  return form;
}
