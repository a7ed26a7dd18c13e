import { get, post, del, seg, ApiError } from "./api.js";
import { h, section, statusLine, withBusy, confirmDialog, field, formatTime } from "./ui.js";

const NO_SECRET = "sync secret must be set before listing peers";

// Join failures in plain words, with the likely fix.
export function explainJoin(err) {
  if (!(err instanceof ApiError)) return null;
  const m = err.message;
  if (m === "sync secret must be set before joining") return "Set the cluster's sync secret on this node first (above), then join.";
  if (m === "join requires an empty peer list") return "This node already has peers. Remove them first, or join from a node without peers.";
  if (m === "peer is required") return "Enter the address of a node of the cluster.";
  if (m === "address is required") return "Enter this node's own address, as the other nodes reach it.";
  if (/unsupported protocol scheme|no host in request URL|malformed|URL/i.test(m)) return "Enter the peer's full address, starting with http:// or https:// (for example http://node-a.example:23032).";
  if (/unexpected status 401|unexpected status 403/.test(m)) return "The peer refused this node's sync secret. Set the same secret on both nodes, then join again.";
  if (/unexpected status 404/.test(m)) return "Something answered at that address, but not a node of this kind. Check the address and port.";
  if (/resolve host|could not resolve/i.test(m)) return "That host name is unknown to this server. Check the spelling, or use an IP address.";
  if (/couldn't connect|could not connect|connection refused|timed out|timeout|no route|unreachable|reset/i.test(m)) return "The peer did not answer at that address — is it running and reachable from this server?";
  return null;
}

// One word for how a peer is doing, from the cluster status.
export function peerState(st) {
  if (!st) return null;
  const behind = Object.values(st.lag || {}).reduce((a, b) => a + (Number(b) || 0), 0);
  if (st.failures > 0 || st.lastError) return { word: "failing", cls: "bad", behind };
  if (behind > 0) return { word: "lagging", cls: "warn", behind };
  if (!st.lastPullAt && !st.lastPushAt) return { word: "not yet reached", cls: "warn", behind };
  return { word: "reachable", cls: "good", behind };
}

// The synchronizer's last error as a person reads it; the text itself folded.
function peerTrouble(text) {
  if (/couldn't connect|could not connect|connection refused|timed out|timeout|no route|unreachable|reset/i.test(text)) return "It does not answer — is it running and reachable from this server?";
  if (/unexpected status 40[13]/.test(text)) return "It refuses this node's sync secret — set the same secret on both nodes.";
  if (/resolve host/i.test(text)) return "Its host name is unknown to this server.";
  return "Exchanging changes with it fails.";
}

export function stateBadge(st) {
  const s = peerState(st);
  if (!s) return h("span", { class: "muted" }, "unknown");
  return h("span", {}, h("span", { class: `state ${s.cls}` }, s.word),
    s.behind > 0 ? h("span", { class: "muted small" }, ` ${s.behind} change${s.behind === 1 ? "" : "s"} behind`) : null,
    st.lastError ? h("div", { class: "small" }, peerTrouble(st.lastError),
      h("details", {}, h("summary", {}, "Details"), h("div", { class: "mono small" }, st.lastError))) : null);
}

// The later of the last successful pull and push.
export function lastContact(st) {
  const times = [st && st.lastPullAt, st && st.lastPushAt].filter(Boolean).sort();
  return times.length ? times[times.length - 1] : null;
}

// The cluster status, or null when this server has no such route.
export async function syncStatus() {
  try {
    const r = await get("/api/admin/sync/status");
    return r.peers || [];
  } catch (err) {
    if (err instanceof ApiError && err.status === 404) return null;
    throw err;
  }
}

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
  Promise.all([get("/api/admin/sync/peers"), clocks, syncStatus().catch(() => null)])
    .then(([r, selfId, st]) => {
      peersStatus.clear();
      secretBox.append(secretSetView());
      const table = h("div", {}, peersTable(r.peers || [], rerender, selfId, st));
      const refresh = h("button", { type: "button", class: "secondary small", id: "refresh-peers" }, "Refresh");
      refresh.addEventListener("click", async () => {
        const res = await withBusy(refresh, peersStatus, "Asking for the cluster's state…", () => Promise.all([get("/api/admin/sync/peers"), syncStatus()]));
        if (res.ok) table.replaceChildren(peersTable(res.value[0].peers || [], rerender, selfId, res.value[1]));
      });
      peersBox.replaceChildren(table, (r.peers || []).length ? h("div", { class: "actions" }, refresh) : "", peersStatus.el);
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
  const status = statusLine({ explain: (err) => (err instanceof ApiError && err.message === "invalid credentials" ? "That password is not right." : null) });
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

function peersTable(peers, rerender, selfId, statuses) {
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
    const self = p.nodeId === selfId;
    const st = statuses ? statuses.find((x) => x.nodeId === p.nodeId) : undefined;
    tbody.append(h("tr", { dataset: { nodeId: p.nodeId } },
      h("td", { class: "mono small" }, p.nodeId, self ? h("span", { class: "badge" }, "this node") : null),
      h("td", { class: "mono", "data-label": "Address" }, p.address || h("span", { class: "muted" }, "none")),
      statuses ? h("td", { class: "peer-state", "data-label": "State" }, self ? h("span", { class: "muted" }, "—") : stateBadge(st)) : null,
      h("td", { "data-label": statuses ? "Last contact" : "Last seen" }, statuses && !self ? formatTime(lastContact(st)) || h("span", { class: "muted" }, "never") : formatTime(p.lastSeenUtc)),
      h("td", {}, btn, status.el)));
  }
  const heads = statuses ? ["Node id", "Address", "State", "Last contact", ""] : ["Node id", "Address", "Last seen", ""];
  return h("table", { class: "list cards", id: "peers-table" },
    h("thead", {}, h("tr", {}, heads.map((t) => h("th", {}, t)))), tbody);
}

function joinForm(ctx, rerender, peersEmpty, noSecret = false) {
  const peer = h("input", { name: "peer", inputmode: "url", placeholder: "http://node-a.example:23032", class: "wide" });
  const address = h("input", { name: "address", inputmode: "url", value: location.origin, class: "wide" });
  const submit = h("button", { type: "submit" }, "Join");
  const status = statusLine({ explain: explainJoin });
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
