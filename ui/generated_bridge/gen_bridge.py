#!/usr/bin/python3
"""Generates the bridge from calls.txt: the C ABI header, the UI's KorvaneImpl and the
stand-in core's exported trampolines.

usage: gen_bridge.py <calls.txt> <output folder>
"""
import json
import re
import sys
from pathlib import Path

ARG_C = {
    "String": "wire_uint_8_list*", "String?": "wire_uint_8_list*", "Uuid": "wire_uint_8_list*",
    "bool": "bool", "i32": "int32_t", "u32": "uint32_t", "u64": "uint64_t", "usize": "uintptr_t",
    "List<String>": "wire_StringList*", "Int32List": "wire_int_32_list*",
}
ARG_CPP = {
    "String": "const std::string&", "String?": "const std::optional<std::string>&",
    "Uuid": "const QUuid&", "bool": "bool", "i32": "int32_t", "u32": "uint32_t",
    "u64": "uint64_t", "usize": "uint64_t", "List<String>": "const std::vector<std::string>&",
    "Int32List": "const std::vector<int32_t>&",
}
# Argument converter of KorvanePlatform per type word (scalars pass as they are).
ARG_CONV = {
    "String": "api2wire_String", "String?": "api2wire_opt_String", "Uuid": "api2wire_Uuid",
    "List<String>": "api2wire_StringList", "Int32List": "api2wire_int_32_list",
}
# Support symbols each converter needs, resolved before any record is allocated.
ARG_SUPPORT = {
    "String": ["kNewUint8List"], "String?": ["kNewUint8List"], "Uuid": ["kNewUint8List"],
    "List<String>": ["kNewStringList", "kNewUint8List"], "Int32List": ["kNewInt32List"],
}
RESULT = {  # type word -> (C++ result type, converter)
    "void": ("Unit", "_wire2api_unit"), "String": ("std::string", "_wire2api_String"),
    "String?": ("std::optional<std::string>", "_wire2api_opt_String"),
    "bool": ("bool", "_wire2api_bool"), "bool?": ("std::optional<bool>", "_wire2api_opt_box_autoadd_bool"),
    "i32": ("int32_t", "_wire2api_i32"), "i32?": ("std::optional<int32_t>", "_wire2api_opt_box_autoadd_i32"),
    "i64": ("int64_t", "_wire2api_i64"), "usize": ("uint64_t", "_wire2api_usize"),
    "f64": ("double", "_wire2api_f64"), "List<String>": ("StringList", "_wire2api_StringList"),
    "Int32List?": ("std::optional<std::vector<int32_t>>", "_wire2api_opt_int_32_list"),
    "CursorShape?": ("std::optional<CursorShape>", "_wire2api_opt_box_autoadd_cursor_shape"),
    "EventToUI": ("EventToUI", "_wire2api_event_to_ui"),
}
# Stand-in side: how a trampoline decodes each argument into JSON for the journal.
ARG_DECODE = {
    "String": "dec_string", "String?": "dec_opt_string", "Uuid": "dec_uuid", "bool": "dec_bool",
    "i32": "dec_int", "u32": "dec_int", "u64": "dec_int", "usize": "dec_int",
    "List<String>": "dec_string_list", "Int32List": "dec_int32_list",
}

# Async calls sent once per input event and never awaited: besides the Pending form they get
# a posted form, which hands the records straight to the core with the answer going to a
# port the caller keeps open for all of them, so a call costs no more than its records.
POSTED = {"session_send_mouse", "session_send_pointer"}

LINE = re.compile(r"^(async|sync|stream) ([a-z0-9_]+)\((.*)\) -> (.+)$")


def camel(name):
    parts = name.split("_")
    out = parts[0]
    for p in parts[1:]:
        out += p[:1].upper() + p[1:]
    # A letter after a digit is written in capitals too: send2fa -> send2Fa.
    return re.sub(r"(?<=[0-9])([a-z])", lambda m: m.group(1).upper(), out)


def parse(path):
    calls = []
    for no, raw in enumerate(Path(path).read_text().splitlines(), 1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        m = LINE.match(line)
        if not m:
            sys.exit(f"{path}:{no}: cannot read: {line}")
        kind, name, args, result = m.groups()
        arglist = []
        if args.strip():
            for a in args.split(", "):
                am = re.match(r"^(\w+): ([A-Za-z0-9<>?]+)(?: = (.+))?$", a)
                if not am or am.group(2) not in ARG_C:
                    sys.exit(f"{path}:{no}: bad argument: {a}")
                const = json.loads(am.group(3)) if am.group(3) is not None else None
                arglist.append({"name": am.group(1), "type": am.group(2), "const": const,
                                "has_const": am.group(3) is not None})
        if result not in RESULT:
            sys.exit(f"{path}:{no}: bad result: {result}")
        calls.append({"kind": kind, "name": name, "camel": camel(name), "args": arglist,
                      "result": result})
    names = [c["name"] for c in calls]
    if len(set(names)) != len(names):
        sys.exit("duplicate call names")
    return calls


def cstr(s):
    return json.dumps(s)


def c_proto(c):
    params = []
    if c["kind"] != "sync":
        params.append("int64_t port_")
    params += [f"{ARG_C[a['type']]} {a['name']}" for a in c["args"]]
    ret = "WireSyncReturn" if c["kind"] == "sync" else "void"
    return f"{ret} wire_{c['name']}({', '.join(params) or 'void'})"


def gen_header(calls):
    out = [
        "/* Generated from calls.txt by gen_bridge.py; do not edit. */",
        "/* C ABI between the Korvane UI and the core library. */",
        "#ifndef KORVANE_BRIDGE_H",
        "#define KORVANE_BRIDGE_H",
        "#include <stdbool.h>",
        "#include <stdint.h>",
        "#ifdef __cplusplus",
        'extern "C" {',
        "#endif",
        "",
        "typedef struct wire_uint_8_list { uint8_t* ptr; int32_t len; } wire_uint_8_list;",
        "typedef struct wire_int_32_list { int32_t* ptr; int32_t len; } wire_int_32_list;",
        "typedef struct wire_StringList { wire_uint_8_list** ptr; int32_t len; } wire_StringList;",
        "",
        "/* Native message object: how the core hands values to the UI. */",
        "typedef enum kv_cobject_type {",
        "  kv_Null = 0, kv_Bool = 1, kv_Int32 = 2, kv_Int64 = 3, kv_Double = 4, kv_String = 5,",
        "  kv_Array = 6, kv_TypedData = 7, kv_ExternalTypedData = 8",
        "} kv_cobject_type;",
        "typedef enum kv_typed_data_kind { kv_TypedUint8 = 0, kv_TypedInt32 = 1 } kv_typed_data_kind;",
        "typedef void (*kv_release_fn)(void* peer);",
        "typedef struct kv_cobject {",
        "  int32_t type;",
        "  union {",
        "    bool as_bool;",
        "    int32_t as_int32;",
        "    int64_t as_int64;",
        "    double as_double;",
        "    const char* as_string;",
        "    struct { intptr_t length; struct kv_cobject** values; } as_array;",
        "    struct { int32_t kind; intptr_t length; const uint8_t* values; } as_typed_data;",
        "    struct { int32_t kind; intptr_t length; const uint8_t* data; void* peer;",
        "             kv_release_fn callback; } as_external_typed_data;",
        "  } value;",
        "} kv_cobject;",
        "",
        "typedef kv_cobject* WireSyncReturn;",
        "/* Delivers a copy of the message to the port; false when no such port is open. */",
        "typedef bool (*kv_post_cobject_fn)(int64_t port, kv_cobject* message);",
        "",
        "wire_uint_8_list* new_uint_8_list_0(int32_t len);",
        "wire_int_32_list* new_int_32_list_0(int32_t len);",
        "wire_StringList* new_StringList_0(int32_t len);",
        "void free_WireSyncReturn(WireSyncReturn ptr);",
        "void store_ui_post_cobject(kv_post_cobject_fn ptr);",
        "const uint8_t* session_get_rgba(const char* session_id, int32_t display);",
        "",
    ]
    out += [c_proto(c) + ";" for c in calls]
    out += ["", "#ifdef __cplusplus", "}", "#endif", "#endif", ""]
    return "\n".join(out)


def cpp_const(a):
    v = a["const"]
    t = a["type"]
    if t in ("String", "String?"):
        return f"std::string({cstr(v)})"
    if t == "bool":
        return "true" if v else "false"
    return str(v)


def gen_impl_hpp(calls):
    out = [
        "// Generated from calls.txt by gen_bridge.py; do not edit.",
        "#pragma once",
        "",
        '#include "generated_bridge/bridge_types.hpp"',
        '#include "generated_bridge/korvane_platform.hpp"',
        "",
        "namespace korvane::bridge {",
        "",
        f"inline constexpr int kCallCount = {len(calls)};",
        "",
        "// One method per core call. Async calls return a Pending, sync calls their value,",
        "// stream calls a Stream.",
        "class KorvaneImpl {",
        " public:",
        "  explicit KorvaneImpl(std::shared_ptr<KorvanePlatform> platform);",
        "  KorvanePlatform& platform() { return *platform_; }",
        "",
    ]
    for c in calls:
        rt = RESULT[c["result"]][0]
        wrap = {"async": f"Pending<{rt}>", "sync": rt, "stream": f"Stream<{rt}>"}[c["kind"]]
        params = [f"{ARG_CPP[a['type']]} {a['name']}" for a in c["args"] if not a["has_const"]]
        out.append(f"  {wrap} {c['camel']}({', '.join(params)});")
        if c["name"] in POSTED:
            out.append(f"  void {c['camel']}Posted({', '.join(['const AnswerPort& answers'] + params)});")
            out.append(f"  AnswerPort {c['camel']}Answers(std::function<void(std::exception_ptr)> onError);")
    out += ["", " private:", "  std::shared_ptr<KorvanePlatform> platform_;", "};", "",
            "// Call descriptions: core call name and argument names, in native order.",
            "struct CallDescription {", "  const char* name;", "  const char* kind;",
            "  std::vector<const char*> args;", "};",
            "const std::vector<CallDescription>& callDescriptions();", "",
            "}  // namespace korvane::bridge", ""]
    return "\n".join(out)


def gen_impl_cpp(calls):
    out = [
        "// Generated from calls.txt by gen_bridge.py; do not edit.",
        '#include "generated_bridge/korvane_impl.hpp"',
        "",
        "namespace korvane::bridge {",
        "",
        "KorvaneImpl::KorvaneImpl(std::shared_ptr<KorvanePlatform> platform)",
        "    : platform_(std::move(platform)) {}",
        "",
    ]
    for i, c in enumerate(calls):
        rt, conv = RESULT[c["result"]]
        wrap = {"async": f"Pending<{rt}>", "sync": rt, "stream": f"Stream<{rt}>"}[c["kind"]]
        params = [f"{ARG_CPP[a['type']]} {a['name']}" for a in c["args"] if not a["has_const"]]
        support = []
        for a in c["args"]:
            for s in ARG_SUPPORT.get(a["type"], []):
                if s not in support:
                    support.append(s)
        if c["kind"] == "sync":
            support.append("kFreeWireSyncReturn")
        ctype = "WireSyncReturn" if c["kind"] == "sync" else "void"
        cparams = ([] if c["kind"] == "sync" else ["int64_t"]) + [ARG_C[a["type"]] for a in c["args"]]
        out.append(f"{wrap} KorvaneImpl::{c['camel']}({', '.join(params)}) {{")
        out.append("  try {" if c["kind"] != "async" else "  {")
        out.append(f"  using Fn = {ctype} (*)({', '.join(cparams) or 'void'});")
        sup = ", ".join(f"SupportSymbol::{s}" for s in support)
        out.append(f"  auto* fn_ = reinterpret_cast<Fn>(platform_->resolveCall({i}, {{{sup}}}));")
        for a in c["args"]:
            if a["has_const"]:
                val = cpp_const(a)
            else:
                val = a["name"]
            if a["type"] in ARG_CONV:
                out.append(f"  auto* w_{a['name']} = platform_->{ARG_CONV[a['type']]}({val});")
            else:
                out.append(f"  auto w_{a['name']} = {val};")
        wargs = ", ".join(f"w_{a['name']}" for a in c["args"])
        if c["kind"] == "sync":
            out.append(f"  return platform_->executeSync<{rt}>([&] {{ return fn_({wargs}); }}, &{conv});")
        elif c["kind"] == "async":
            sep = ", " if wargs else ""
            out.append(f"  return platform_->executeAsync<{rt}>(\"{c['name']}\", [=](int64_t port_) {{ fn_(port_{sep}{wargs}); }}, &{conv});")
        else:
            sep = ", " if wargs else ""
            out.append(f"  return platform_->executeStream<{rt}>(\"{c['name']}\", [=](int64_t port_) {{ fn_(port_{sep}{wargs}); }}, &{conv});")
        if c["kind"] == "sync":
            out.append("  } catch (const CoreCallError&) {")
            out.append("    throw;")
            out.append("  } catch (const std::exception& e_) {")
            out.append("    throw syncAbort(e_);")
            out.append("  }")
        elif c["kind"] == "stream":
            out.append("  } catch (...) {")
            out.append(f"    return KorvanePlatform::failedStream<{rt}>(std::current_exception());")
            out.append("  }")
        else:
            out.append("  }  // a missing symbol throws before any Pending exists")
        out.append("}")
        out.append("")
        if c["name"] in POSTED:
            out += gen_posted(c, i, params, support, cparams, rt, conv)
    out.append("const std::vector<CallDescription>& callDescriptions() {")
    out.append("  static const std::vector<CallDescription> table = {")
    for c in calls:
        args = ", ".join(cstr(a["name"]) for a in c["args"])
        out.append(f"      {{{cstr(c['name'])}, {cstr(c['kind'])}, {{{args}}}}},")
    out += ["  };", "  return table;", "}", "", "const char* const* callSymbolNames() {",
            "  static const char* const names[] = {"]
    for c in calls:
        out.append(f"      \"wire_{c['name']}\",")
    out += ["  };", "  return names;", "}", "", "}  // namespace korvane::bridge", ""]
    return "\n".join(out)


def gen_posted(c, i, params, support, cparams, rt, conv):
    out = [f"void KorvaneImpl::{c['camel']}Posted({', '.join(['const AnswerPort& answers_'] + params)}) {{",
           f"  using Fn = void (*)({', '.join(cparams)});"]
    sup = ", ".join(f"SupportSymbol::{s}" for s in support)
    out.append(f"  auto* fn_ = reinterpret_cast<Fn>(platform_->resolveCall({i}, {{{sup}}}));")
    for a in c["args"]:
        val = cpp_const(a) if a["has_const"] else a["name"]
        if a["type"] in ARG_CONV:
            out.append(f"  auto* w_{a['name']} = platform_->{ARG_CONV[a['type']]}({val});")
        else:
            out.append(f"  auto w_{a['name']} = {val};")
    wargs = "".join(f", w_{a['name']}" for a in c["args"])
    out += [f"  fn_(answers_.port(){wargs});", "}", "",
            f"AnswerPort KorvaneImpl::{c['camel']}Answers(std::function<void(std::exception_ptr)> onError) {{",
            f"  return platform_->openAnswerPort<{rt}>(&{conv}, std::move(onError));", "}", ""]
    return out


def gen_standin(calls):
    out = [
        "// Generated from calls.txt by gen_bridge.py; do not edit.",
        "// Every exported call decodes its wire records into JSON (journal form), frees",
        "// them (the core owns them from the call on) and hands over to the dispatcher.",
        '#include "korvane_bridge.h"',
        '#include "dispatch.hpp"',
        "",
        "namespace standin {",
        "const std::vector<CallInfo>& call_table() {",
        "  static const std::vector<CallInfo> table = {",
    ]
    for c in calls:
        args = ", ".join(cstr(a["name"]) for a in c["args"])
        out.append(f"      {{{cstr(c['name'])}, CallKind::{c['kind'].capitalize()}, {cstr(c['result'])}, {{{args}}}}},")
    out += ["  };", "  return table;", "}", "}  // namespace standin", "", "using namespace standin;", "",
            'extern "C" {', ""]
    for i, c in enumerate(calls):
        out.append("__attribute__((visibility(\"default\"))) " + c_proto(c) + " {")
        out.append("  nlohmann::ordered_json a_ = nlohmann::ordered_json::object();")
        for a in c["args"]:
            out.append(f"  a_[{cstr(a['name'])}] = {ARG_DECODE[a['type']]}({a['name']});")
        if c["kind"] == "sync":
            out.append(f"  return dispatch_sync({i}, std::move(a_));")
        elif c["kind"] == "async":
            out.append(f"  dispatch_async({i}, port_, std::move(a_));")
        else:
            out.append(f"  dispatch_stream({i}, port_, std::move(a_));")
        out.append("}")
        out.append("")
    out += ["}  // extern \"C\"", ""]
    return "\n".join(out)


def write_if_changed(path, text):
    p = Path(path)
    if p.exists() and p.read_text() == text:
        return
    p.parent.mkdir(parents=True, exist_ok=True)
    p.write_text(text)


def main():
    calls = parse(sys.argv[1])
    unknown = POSTED - {c["name"] for c in calls if c["kind"] == "async"}
    if unknown:
        sys.exit(f"posted calls that are no async calls: {sorted(unknown)}")
    out = Path(sys.argv[2])
    write_if_changed(out / "korvane_bridge.h", gen_header(calls))
    write_if_changed(out / "generated_bridge" / "korvane_impl.hpp", gen_impl_hpp(calls))
    write_if_changed(out / "korvane_impl.cpp", gen_impl_cpp(calls))
    write_if_changed(out / "standin_trampolines.cpp", gen_standin(calls))
    summary = {k: sum(1 for c in calls if c["kind"] == k) for k in ("async", "sync", "stream")}
    write_if_changed(out / "calls.json", json.dumps(
        {"counts": summary, "calls": [{"name": c["name"], "camel": c["camel"], "kind": c["kind"],
                                       "args": c["args"], "result": c["result"]} for c in calls]},
        indent=1) + "\n")


if __name__ == "__main__":
    main()
