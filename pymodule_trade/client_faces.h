/*
 * Builds the Python-visible face of each client method from two row tables: the form table gives
 * one face shared by every method of a form, and the method table gives one face per method. Each
 * row expands into an inline constexpr Face in pymodule_trade::faces, holding the doc line and an
 * array of parameter names whose size is the number of names in the row. client_bindings.cpp
 * passes a face to its define helper: each name becomes a py::arg followed by py::pos_only, and an
 * empty doc is registered as no doc. Rows with no names, such as init or connect, give a Face<0>,
 * which is registered with neither py::arg nor py::pos_only. The constructor face's size also sets
 * how many parameters the __init__ registration names.
 */
#pragma once

#include <array>
#include <cstddef>

// What Python shows of VelqoAsyncClient's methods: the names of their parameters, registered
// positional-only so that help() and the generated stub show them while keywords stay refused,
// and one line of doc each (empty: the method shows its signature alone).
//
// Methods made from the request and callback tables (trading/request_table.h,
// trading/callback_table.h) take the face of their form; the others have a row of their own.

// Forms: F(form, doc, parameter names...)
// clang-format off
#define PYMODULE_TRADE_FORM_FACES(F) \
  F(Request, "Sends `request` (a record of its class) under the sequence number `seq` (from " \
    "nextSeq()); the bound callback hears the reply, or a neutral value (zeros, -1 or []) on an " \
    "error or time-out. Returns `seq`; None sends nothing and returns 0 (createCommandWithSeq: " \
    "`seq`). While the terminal's queue is full it waits for room: Ctrl-C ends a wait on the " \
    "main thread with KeyboardInterrupt, nothing sent; a terminal found gone meanwhile fails " \
    "it as when not connected.", "seq", "request") \
  F(ReplyBinder, "Binds `callback`, called on the client's callback thread with the seq of a " \
    "request and its reply, or a neutral value; None unbinds. What it raises goes to " \
    "sys.unraisablehook.", "callback") \
  F(PushBinder, "Binds `callback`, called on the client's callback thread with each record of " \
    "this kind the terminal pushes (no seq); None unbinds. What it raises goes to " \
    "sys.unraisablehook.", "callback") \
  F(NotificationBinder, "Binds `callback`, called with no values when the client finds the " \
    "terminal gone while connected. It runs on the client's reader thread (or on the thread " \
    "of an init or connect that finds the terminal gone first), not the callback thread: it " \
    "may come before replies already received and still queued for their callbacks, and " \
    "while one of them runs. While it runs on the reader thread no connect is answered: " \
    "connect from another thread and return. None unbinds. What it raises goes to " \
    "sys.unraisablehook.", \
    "callback")

// Methods of their own, in registration order (`constructor` is __init__):
//   M(method, doc, parameter names...)
#define PYMODULE_TRADE_METHOD_FACES(M) \
  M(constructor, "A client of the terminal that shares `directory`, on its queue `queue_name`, " \
    "as session `session_id` (a number that tells this client's replies from others'). An " \
    "empty `directory`, or a `queue_name` that would leave it, raises ValueError. In a " \
    "forked child every method of its parent's client but stop raises RuntimeError (\"... was " \
    "made in another process, of which this one is a fork: make a client with its own " \
    "session in this process\").", \
    "directory", "queue_name", "session_id") \
  M(init, "Opens the terminal's queue and creates this client's own; before start, or after " \
    "it while the client has none. On a stopped client whose own queue is whole and of the " \
    "terminal's size it keeps that queue, and with it the connection; otherwise it makes the " \
    "queue anew, the connection ends, and requests still waiting for an answer hear their " \
    "neutral values. When its own cannot be made (another client of the session, or a " \
    "terminal, still holds the file; an unusable directory), a [WARN] line on standard " \
    "output names the file and why, and connect returns -1.") \
  M(start, "Starts the client's reader and callback threads. After a stop that left one " \
    "inside a callback, waits up to 0.5 s for that callback to return, else raises " \
    "RuntimeError. When a thread cannot be made, raises RuntimeError and the client stays " \
    "stopped.") \
  M(stop, "Stops the client's threads; start may follow again. Ends every request waiting " \
    "for room in the terminal's queue, and returns within 0.5 s: a thread inside a callback " \
    "that has not returned by then ends once it does. Until the next start a request writes " \
    "nothing; its neutral reply, as while not connected, comes once start runs the client " \
    "again. The connection stays. In a forked child, on its parent's client, it does " \
    "nothing.") \
  M(connect, "Announces the session to the terminal: 0 once it answers through this client's " \
    "own queue, -1 after 3 s without an answer. Connected, 0 at once while the terminal " \
    "still runs; a terminal found gone is asked afresh. On a client not started, or without " \
    "a queue of its own, it asks nothing until the client has both; -1 after the 3 s then " \
    "comes with a [WARN] line on standard output saying what to do. A terminal missing, gone or " \
    "started anew is attached to afresh, also one that starts during the wait: call it in a " \
    "loop to come back after the terminal restarts. Inside onDisconnected on the reader " \
    "thread, which hears the answer, it returns -1 at once, with a [WARN] line once per call " \
    "of onDisconnected: connect from another thread and return from onDisconnected. A " \
    "connect on another thread hears no answer while the reader thread is inside " \
    "onDisconnected: when that was so for the whole wait (onDisconnected waited for it), -1 " \
    "after the 3 s comes with a [WARN] line saying so. Ctrl-C ends a wait on the main thread " \
    "with KeyboardInterrupt.") \
  M(nextSeq, "The next sequence number for a request.") \
  M(setTimeout, "Sets the request time-out in `milliseconds`: a request unanswered by then " \
    "hears a neutral value. 0 and below are ignored: no time-out until one is set, and one " \
    "set cannot be switched off again.", "milliseconds") \
  M(setCommandOrderParamWithSeq, "Sends the strategy command parameters `params` (a list of " \
    "ModelStrategyCmdStockParam) under `seq`. Ctrl-C ends a main-thread wait for room in the " \
    "terminal's queue with KeyboardInterrupt until the first parameter is sent.", "seq", \
    "params") \
  M(queryBatchSMTSecuRateWithSeq, "Asks the rates of the codes `stock_codes` for the account " \
    "`account_id` under `seq`. Ctrl-C ends a main-thread wait for room in the terminal's queue " \
    "with KeyboardInterrupt until the request's first part is sent.", "seq", "account_id", \
    "stock_codes") \
  M(smartOrderStockWithSeq, "Sends a smart-algorithm order under `seq`: `order_params` and " \
    "`algo_params` are each the bytes of one BSON document (e.g. bson.encode(a dict); a str " \
    "passes its UTF-8 bytes), or empty: no algorithm parameters send an empty document, no " \
    "order parameters send nothing and return 0. Other bytes raise RuntimeError. The order's " \
    "reply reaches the callback of bindOnOrderStockRespCallback. Ctrl-C ends a main-thread " \
    "wait for room in the terminal's queue with KeyboardInterrupt until the order's first part " \
    "is sent.", "seq", "order_params", "algo_params")
// clang-format on

namespace pymodule_trade::faces {

// N is the number of parameter names. It has to equal the parameter count of the bound function
// after self, or pybind11 rejects the registration; for example, Request's Face<2> goes with (seq,
// request).
template <std::size_t N>
struct Face {
  // Never null: defineNamed and defineConstructor read its first character, and when that
  // character is '\0' they pass nullptr, so the method shows its signature alone.
  const char* doc;
  // These are in call order. smartOrderStockWithSeq's entries [1] and [2] are also used in
  // bytesOf's TypeError text, so renaming "order_params" changes that message as well.
  std::array<const char*, N> parameters;
};

// N is deduced from how many names follow the doc. For example, face(doc, "seq", "params") gives
// Face<2>, and face(doc) gives Face<0>. String literals passed by value decay to const char*, so
// each name fits the array.
template <typename... Names>
constexpr Face<sizeof...(Names)> face(const char* doc, Names... parameters) {
  // Aggregate initialisation: the doc goes first, then the names fill the std::array in the order
  // given.
  return {doc, {parameters...}};
}

// Each row becomes a variable named by its first entry, for example faces::Request or faces::init.
// inline lets every translation unit that includes this header share one definition.
#define PYMODULE_TRADE_FACE(name, ...) inline constexpr auto name = face(__VA_ARGS__);
// Form faces and method faces share one namespace, so a row's name must not repeat across the two
// tables. A form face's doc and names serve every method of that form, which is why its text
// speaks of `seq` and `request` in general terms.
PYMODULE_TRADE_FORM_FACES(PYMODULE_TRADE_FACE)
PYMODULE_TRADE_METHOD_FACES(PYMODULE_TRADE_FACE)
#undef PYMODULE_TRADE_FACE

}  // namespace pymodule_trade::faces
