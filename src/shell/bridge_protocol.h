// What the page and the two backends agree on. The front end (frontend/) never talks to a backend
// directly: it loads "pelora-bridge.js", which each backend serves itself (not part of the embedded
// assets), and uses only the object that script defines:
//
//   window.pelora.call(service, method, ...args) -> Promise
//       resolves with the method's result (parsed JSON; null for none), rejects with an Error whose
//       message is the error text unchanged ("unknown service: X" when the service is not bound).
//   window.pelora.on(name, handler) -> function that unsubscribes
//       handler(...args) for every front-end event `name`, in emission order.
//   window.pelora.services() -> Promise of {service: [method, ...]} in binding order.
//   window.pelora.backend: "webkit" or "browser".
//
// WebKitGTK window: the page is app://pelora/index.html; calls go through the script-message
// handler "pelora" (postMessage with reply, {service, method, args}); events arrive as
// window.pelora.__emit(name, argsArray) evaluated in the page.
//
// Browser bridge, on 127.0.0.1:<port> (port 0 = any, or PELORA_BRIDGE_PORT). At start the program
// prints one line to standard output: "[Shell] Browser bridge: http://127.0.0.1:<port>/?token=<token>".
// Every request must carry the per-run token (32 hex digits): the query parameter "token", the header
// "X-Pelora-Token" or the cookie "pelora_token" (set, HttpOnly and SameSite=Strict, by the first page
// load that carries the query parameter); and its Host header must be 127.0.0.1:<port> or
// localhost:<port>. Anything else answers 403 with no body. Routes:
//   POST /__pelora/call      body {"service","method","args":[...]} -> {"ok":true,"result":...} or
//                            {"ok":false,"error":"text"}
//   GET  /__pelora/services  -> the dispatcher's DescribeJSON
//   GET  /__pelora/events    -> text/event-stream; each event "data: {\"name\":...,\"args\":[...]}\n\n"
//   GET  /pelora-bridge.js   -> the bridge script
//   GET  other paths         -> the embedded assets ("/" is index.html), else the fallback handler
#pragma once

#include <string_view>

namespace pelora::shell {

inline constexpr std::string_view kBridgeScriptPath = "/pelora-bridge.js";
inline constexpr std::string_view kCallPath = "/__pelora/call";
inline constexpr std::string_view kServicesPath = "/__pelora/services";
inline constexpr std::string_view kEventsPath = "/__pelora/events";
inline constexpr std::string_view kTokenHeader = "X-Pelora-Token";
inline constexpr std::string_view kTokenCookie = "pelora_token";
inline constexpr std::string_view kTokenQuery = "token";
inline constexpr std::string_view kBridgeAddressPrefix = "[Shell] Browser bridge: ";
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppStartURL = "app://pelora/index.html";
inline constexpr std::string_view kScriptHandlerName = "pelora";

}  // namespace pelora::shell
