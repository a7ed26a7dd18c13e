import { get, seg, ApiError } from "./api.js";
import { h, section, statusLine, formatTime, formatBytes, formatDuration } from "./ui.js";
import { syncStatus, stateBadge } from "./cluster.js";
import * as data from "./data.js";

// The server's own figures, or null on servers without the route.
async function serverInfo() {
  try {
    return await get("/api/admin/system/info");
  } catch (err) {
    if (err instanceof ApiError && err.status === 404) return null;
    throw err;
  }
}

function tile(key, value, id) {
  return h("div", { class: "tile", id }, h("div", { class: "k" }, key), h("div", { class: "v" }, value));
}

export async function render(root, ctx) {
  const status = statusLine();
  const tiles = h("div", { class: "tiles", id: "server-tiles" });
  const appsBox = h("div", { id: "overview-apps" }, h("p", { class: "muted" }, "Loading…"));
  const peersBox = h("div", { id: "overview-peers" }, h("p", { class: "muted" }, "Loading…"));
  const me = h("dl", { class: "kv", id: "whoami" });
  root.append(
    h("h1", {}, "Overview"),
    status.el,
    tiles,
    section("Apps", appsBox),
    section("Peers", peersBox),
    section("Who am I", me),
  );
  me.replaceChildren(h("dt", {}, "Username"), h("dd", {}, ctx.user.username),
    ctx.user.role ? [h("dt", {}, "Role"), h("dd", {}, ctx.user.role === "admin" ? "administrator" : "member")] : null,
    h("dt", {}, "Account created"), h("dd", {}, formatTime(ctx.user.createdAt)));

  const [info, apps, browsable, clocks] = await Promise.all([
    serverInfo().catch((err) => (status.error(err), null)),
    get("/api/admin/apps").catch((err) => (status.error(err), [])),
    data.available(ctx),
    get("/api/sync/clocks").catch(() => null),
  ]);

  if (info) {
    tiles.append(
      tile("Server version", info.version || "unknown", "tile-version"),
      tile("Up for", formatDuration(info.uptimeSeconds), "tile-uptime"),
      tile("Disk used by the home", formatBytes(info.homeBytes), "tile-disk"),
    );
  }
  tiles.append(tile("Apps installed", String(apps.length), "tile-apps"));
  if (clocks && clocks.nodeId) tiles.append(tile("Node id", h("span", { class: "mono small" }, clocks.nodeId), "tile-node"));

  // Record counts per app and collection, when the server reports them.
  const counts = new Map();
  for (const a of (info && info.apps) || []) counts.set(a.namespace, a.records || {});
  if (apps.length === 0) appsBox.replaceChildren(h("p", { class: "muted" }, "No apps are installed."));
  else {
    appsBox.replaceChildren(h("table", { class: "list cards", id: "overview-apps-table" },
      h("thead", {}, h("tr", {}, ["App", "Version", "Records"].map((t) => h("th", {}, t)))),
      h("tbody", {}, apps.map((a) => {
        const c = counts.get(a.namespace);
        const colls = (a.collections || []).map((name, i) => [i ? ", " : "",
          browsable ? h("a", { href: `#/data/${seg(a.namespace)}/${seg(name)}` }, name) : name,
          c && typeof c[name] === "number" ? ` ${c[name]}` : ""]);
        return h("tr", { dataset: { namespace: a.namespace } },
          h("td", {}, h("strong", { class: "mono" }, a.namespace), a.name && a.name !== a.namespace ? h("span", { class: "muted small" }, ` ${a.name}`) : null),
          h("td", { "data-label": "Version" }, a.appVersion),
          h("td", { "data-label": "Records" }, colls.length ? colls : h("span", { class: "muted" }, "no collections")));
      }))));
  }

  try {
    const [peers, st] = await Promise.all([
      get("/api/admin/sync/peers").then((r) => r.peers || []),
      syncStatus().catch(() => null),
    ]);
    const others = peers.filter((p) => !clocks || p.nodeId !== clocks.nodeId);
    if (others.length === 0) {
      peersBox.replaceChildren(h("p", { class: "muted" }, "This node has no peers."));
    } else {
      peersBox.replaceChildren(h("table", { class: "list cards", id: "overview-peers-table" },
        h("thead", {}, h("tr", {}, ["Peer", st ? "State" : "Last seen"].map((t) => h("th", {}, t)))),
        h("tbody", {}, others.map((p) => h("tr", { dataset: { nodeId: p.nodeId } },
          h("td", { class: "mono small" }, p.address || p.nodeId),
          st ? h("td", { "data-label": "State" }, stateBadge(st.find((x) => x.nodeId === p.nodeId)))
            : h("td", { "data-label": "Last seen" }, formatTime(p.lastSeenUtc) || h("span", { class: "muted" }, "never")))))));
    }
  } catch (err) {
    if (err instanceof ApiError && err.status === 400) peersBox.replaceChildren(h("p", { class: "muted" }, "No sync secret is set, so this node has no peers."));
    else peersBox.replaceChildren(h("p", { class: "muted" }, "The peers could not be listed."));
  }
}
