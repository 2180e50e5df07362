// The bridge script itself, run in node with a stand-in for the web view's
// message handler: the messages it posts, the answers it takes, and which page
// listeners an event reaches.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "fixture.hpp"
#include "kerno/core.hpp"
#include "support/json.hpp"
#include "test_common/run_node.hpp"

namespace kerno::test {
namespace {

TEST(BridgeScript, PostsMessagesTakesAnswersAndFiltersListeners) {
  // The bridge script runs in a node process, so the test skips rather than fails on machines
  // without node.
  if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  // The answer script the core writes for a tricky value, to replay in the page.
  const std::string tricky = "</script>\xE2\x80\xA8\"done\"";
  std::string answer_script;
  Shell shell([&](Builder& b) { b.invoke_handler([&](Invoke i) { i.resolve(json{{"text", tricky}}); }); });
  shell.window(options("main"));
  // This host-side call makes the core write exactly one answer script, addressed to this call's
  // own callback id.
  auto call = shell.desk->page_invoke("main", "x");
  ASSERT_EQ(shell.desk->scripts("main").size(), 1u);
  answer_script = shell.desk->scripts("main")[0];
  // The page's invoke below picks its own callback id, so the JS swaps this "_<id>" name for the
  // page's before it evals the captured answer.
  const std::string placeholder = "_" + std::to_string(call.callback);

  // These stubs stand in for the browser. `posted` collects every message the bridge sends and
  // `dom` every dispatched CustomEvent. `element(marked)` builds a target whose hasAttribute is
  // true only for the drag-region attribute, and only when marked is true.
  std::string js = R"JS(
const posted = [];
const dom = [];
globalThis.window = globalThis;
window.kernoHeadless = { post: (t) => posted.push(t) };
globalThis.CustomEvent = class { constructor(type, init) { this.type = type; this.detail = init.detail; } };
window.dispatchEvent = (e) => dom.push([e.type, e.detail]);
const docListeners = [];
globalThis.document = { addEventListener: (type, fn, capture) => docListeners.push({ type, fn, capture }) };
const element = (marked) => ({ hasAttribute: (name) => marked && name === "data-kerno-drag-region" });
)JS";
  // The real bridge script is appended after the stubs, so it finds window, document and the post
  // hook when it runs.
  js += detail::core_of(shell.app)->bridge_script();
  js += "\nconst ANSWER = " + support::js_literal(json(answer_script)) + ";\n";
  js += "const PLACEHOLDER = " + support::js_literal(json(placeholder)) + ";\n";
  // The page passes fake channel fields (callback 9 and a false key) among the arguments. The
  // checks below show that the posted message still carries the launch key and fresh numeric ids.
  js += R"JS(
(async () => {
  const out = {};
  const k = window.__KERNO__;
  const p = k.invoke("do_it", { designWidth: 3, cmd: "evil", callback: 9, __invokeKey: "forged" });
  const m = JSON.parse(posted[0]);
  out.message = m;
  out.callbacksRegistered = typeof window["_" + m.callback] === "function" && typeof window["_" + m.error] === "function";
  eval(ANSWER.replace(PLACEHOLDER, "_" + m.callback));
  out.value = await p;
  out.callbacksGone = !(("_" + m.callback) in window) && !(("_" + m.error) in window);

  const r = k.invoke("fails");
  const m2 = JSON.parse(posted[1]);
  window["_" + m2.error]("nope");
  try { await r; out.rejected = false; } catch (e) { out.rejected = e; }

  k.emit("clicked", { a: 1 });
  out.emit = JSON.parse(posted[2]);

  const got = [];
  k.listen("ping", (e) => got.push(["any", e.source]));
  k.listen("ping", (e) => got.push(["from-b", e.source]), { source: "b" });
  const id = k.listen("ping", () => got.push(["removed"]));
  k.unlisten(id);
  k.__dispatch({ name: "ping", payload: 1, source: "a" });
  k.__dispatch({ name: "ping", payload: 2, source: "b" });
  k.__dispatch({ name: "ping", payload: 3 });
  k.__dispatch({ name: "pong", payload: 4 });
  out.got = got;
  out.dom = dom;
  out.frozen = (() => { try { window.__KERNO__ = null; } catch (e) {} return window.__KERNO__ === k; })();

  // Drag regions: presses, as the page's capture-phase listener sees them.
  const press = docListeners.find((l) => l.type === "mousedown" && l.capture === true);
  const before = posted.length;
  const drags = [];
  for (const [button, marked] of [[0, false], [2, true], [1, true], [0, true]]) {
    press.fn({ button, target: element(marked) });
    drags.push(posted.slice(before).map((t) => JSON.parse(t).cmd));
  }
  press.fn({ button: 0, target: null });
  out.drags = drags;
  console.log(JSON.stringify(out));
})().catch((e) => console.log(JSON.stringify({ error: String(e) })));
)JS";
  // On failure run_node gives nothing. The empty string then fails the parse assertion below,
  // which prints the raw output.
  const std::string output = ::test::run_node(js).value_or("");
  auto parsed = json::parse(output, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << output;
  const json& out = parsed;
  ASSERT_FALSE(out.contains("error")) << output;

  const json& m = out["message"];
  EXPECT_EQ(m["cmd"], "do_it");
  // Although the arguments held __invokeKey "forged" and callback 9, the posted message carries
  // the launch key and two distinct unsigned ids. Only the plain argument designWidth passes
  // through unchanged.
  EXPECT_EQ(m["__invokeKey"], shell.desk->invoke_key("main"));
  EXPECT_TRUE(m["callback"].is_number_unsigned());
  EXPECT_TRUE(m["error"].is_number_unsigned());
  EXPECT_NE(m["callback"], m["error"]);
  EXPECT_EQ(m["designWidth"], 3);
  EXPECT_TRUE(out["callbacksRegistered"]);
  EXPECT_EQ(out["value"], (json{{"text", tricky}}));
  EXPECT_TRUE(out["callbacksGone"]);
  EXPECT_EQ(out["rejected"], "nope");
  EXPECT_EQ(out["emit"]["cmd"], "plugin:event|emit");
  EXPECT_EQ(out["emit"]["event"], "clicked");
  EXPECT_EQ(out["emit"]["payload"], (json{{"a", 1}}));
  // The unfiltered listener gets every ping. The one filtered on source "b" gets b and also the
  // ping with no source (null), but not a. The removed listener and the pong event reach neither.
  EXPECT_EQ(out["got"], json::parse(R"([["any","a"],["any","b"],["from-b","b"],["any",null],["from-b",null]])"));
  // Each of the four __dispatch calls also fires a DOM event named "kerno:" plus the event name,
  // including pong, which no listener took.
  EXPECT_EQ(out["dom"].size(), 4u);
  EXPECT_EQ(out["dom"][0], json::parse(R"(["kerno:ping",1])"));
  EXPECT_TRUE(out["frozen"]);
  // Only the main button on a marked element itself asks for a drag.
  EXPECT_EQ(out["drags"], json::parse(R"([[],[],[],["plugin:window|start_dragging"]])"));

  // What the page posted is what the core accepts.
  std::vector<NativeEvent> native;
  shell.app.listen("clicked", [&](const NativeEvent& e) { native.push_back(e); });
  // Sending the page's emit message back through page_post shows that the format the page writes
  // is the one the core reads.
  shell.desk->page_post("main", out["emit"].dump());
  ASSERT_EQ(native.size(), 1u);
  EXPECT_EQ(native[0].payload, (json{{"a", 1}}));
}

}  // namespace
}  // namespace kerno::test
