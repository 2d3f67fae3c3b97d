#!/usr/bin/env python3
"""seamcheck: the seams between the daemon's services, read over the whole tree.

Two kinds of finding, each over the non-test sources below the library roots:

- Notification wiring. Every notifier client is a <Type>::Client whose callback takes
  (int, const <Type>::Notification& n, const <Type>::NotificationData&, void*). In each source unit (a
  .cpp with the header of its stem) the kinds its clients register for, the kinds its callbacks of that
  type tell apart (compare n with, or take as a case) and the kinds the type's notifier publishes (the
  first argument of a notifyClients... call anywhere) must agree:
    handled-unregistered  a callback names a kind no client of the unit registers for
    registration-dropped  a registration whose kind the callbacks of the unit tell apart from theirs and drop
    registered-unpublished  a registration for a kind no notifier publishes
  A callback that never compares n handles every kind. Kinds named by string (the telephony service's)
  and registrations through a variable the unit does not spell out are not checked.
- Clients never made: a member that holds a notifier client, a proxy or a hook (a std::function whose
  name ends in Hook or Callback) which the unit declares and no non-test source creates or sets.

A finding that stays is listed with its reason in seamcheck-allow.txt beside this script (its key, where
'*' matches any text but in the unit, which each entry names, a '|', the reason: a unit added later is
checked, not passed by an entry written for others); a listed key that no longer matches is a finding too, so the
list holds only live exceptions, unless its reason begins "mended on branch": a mend on its way, whose
entry only draws a note once it has landed. Only the Python standard library is used.
"""
import argparse
import fnmatch
import os
import re
import sys

DEFAULT_ROOTS = ("Platform", "Shared", "Juniper", "Daemon", "External")
PENDING = "mended on branch"
ALLOW_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seamcheck-allow.txt")
NOTIFY_CALLS = ("notifyClientsWithData", "notifyClients", "notifyClientsWithMovedData",
                "notifyClientsSharingPayload")


LITERAL_RE = re.compile(r'//[^\n]*|/\*.*?(?:\*/|\Z)|R"([^(\s"]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'',
                        re.S)


def strip(text):
    """Comments, string and character literals blanked (lines kept; a literal keeps its quotes)."""

    def blank(m):
        t = m.group(0)
        inner = re.sub(r"[^\n]", " ", t)
        if t[0] in "\"'R":
            q = t.index('"') if t[0] == "R" else 0
            return t[:q + 1] + inner[q + 1:-1] + t[-1]
        return inner

    return LITERAL_RE.sub(blank, text)


def matching(text, start, open_c="{", close_c="}"):
    """Index just past the bracket that closes the one at start."""
    depth = 0
    for i in range(start, len(text)):
        if text[i] == open_c:
            depth += 1
        elif text[i] == close_c:
            depth -= 1
            if depth == 0:
                return i + 1
    return len(text)


def line_of(text, pos):
    return text.count("\n", 0, pos) + 1


SCOPE_RE = re.compile(r"\b(struct|class|namespace)\s+(\w+)[^;{}()]*\{")


def scopes(text):
    """[(start, end, name)] of the named structs, classes and namespaces of a text."""
    found = []
    for m in SCOPE_RE.finditer(text):
        brace = m.end() - 1
        found.append((brace, matching(text, brace), m.group(2)))
    return found


def enclosing(scope_list, pos):
    """Names of the scopes holding pos, innermost last."""
    return [name for start, end, name in sorted(scope_list) if start < pos < end]


ENUM_RE = re.compile(r"\benum\s+(?:class\s+)?(Notification\b\s*)?(?::\s*[\w:]+\s*)?\{")
CONST_RE = re.compile(r"\bstatic\s+constexpr\s+(?:[\w:]+::)?Notification\s+(\w+)\s*=\s*([^;]+);")
USING_NOTIFICATION_RE = re.compile(r"\busing\s+Notification\s*=\s*([\w:]+)::Notification\s*;")


def owner(names):
    """The scope that owns a notification kind: the innermost named ..._Type, else the innermost."""
    for name in reversed(names):
        if name.endswith("_Type"):
            return name
    return names[-1] if names else None


def notification_types(texts):
    """{type name: {kind name: value}} from every header's notification enums and constants."""
    types = {}
    links = {}
    for path, text in texts.items():
        if "Notification" not in text:
            continue
        sc = None
        for m in ENUM_RE.finditer(text):
            sc = sc or scopes(text)
            name = owner(enclosing(sc, m.start()))
            if not name:
                continue
            body = text[m.end():matching(text, m.end() - 1) - 1]
            if not m.group(1) and not (name.endswith("_Type") and re.match(r"\s*kNotification", body)):
                continue  # an unnamed enum counts when it is a service type's kNotification... list
            kinds = types.setdefault(name, {})
            value = -1
            for item in body.split(","):
                item = item.strip()
                im = re.match(r"(\w+)\s*(?:=\s*(.+))?$", item, re.S)
                if not im:
                    continue
                expr = (im.group(2) or "").strip()
                if expr:
                    value = evaluate(expr, kinds, value)
                else:
                    value = value + 1 if isinstance(value, int) else None
                kinds[im.group(1)] = value
        for m in CONST_RE.finditer(text):
            sc = sc or scopes(text)
            name = owner(enclosing(sc, m.start()))
            if name:
                kinds = types.setdefault(name, {})
                kinds[m.group(1)] = evaluate(m.group(2).strip(), kinds, None)
        for m in USING_NOTIFICATION_RE.finditer(text):
            sc = sc or scopes(text)
            name = owner(enclosing(sc, m.start()))
            if name:
                links[name] = m.group(1).split("::")[-1]
    for name, target in links.items():
        if target in types and target != name:
            types.setdefault(name, {}).update(types[target])
    SHARED_NOTIFIER.clear()
    SHARED_NOTIFIER.update({n: t for n, t in links.items() if t in types and t != n})
    return types


# A type whose kinds are another's (using Notification = Other::Notification) shares that notifier's
# publications: the coarse cell tiles manager is a cell tiles manager.
SHARED_NOTIFIER = {}


def evaluate(expr, kinds, previous):
    expr = expr.strip()
    try:
        return int(expr, 0)
    except ValueError:
        pass
    last = expr.split("::")[-1].strip()
    if last in kinds:
        return kinds[last]
    return previous if previous is None else None


ALIAS_RES = (re.compile(r"\busing\s+(\w+)\s*=\s*(?:typename\s+)?([\w:]+)\s*;"),
             re.compile(r"\bnamespace\s+(\w+)\s*=\s*([\w:]+)\s*;"),
             re.compile(r"\btypedef\s+([\w:]+)\s+(\w+)\s*;"))


_ALIAS_CACHE = {}


def alias_pairs(text):
    """[(alias, target)] of a text's using-declarations, typedefs and namespace aliases, in order."""
    key = id(text)
    cached = _ALIAS_CACHE.get(key)
    if cached is not None and cached[0] is text:
        return cached[1]
    pairs = []
    if "using" in text or "typedef" in text or "namespace" in text:
        for i, rx in enumerate(ALIAS_RES):
            for m in rx.finditer(text):
                alias, target = (m.group(2), m.group(1)) if i == 2 else (m.group(1), m.group(2))
                pairs.append((m.start(), alias, target.split("::")[-1]))
        pairs.sort()
    _ALIAS_CACHE[key] = (text, pairs)
    return pairs


def aliases(texts, types):
    """{alias: type} of the using-declarations, typedefs and namespace aliases of a type in texts."""
    found = {}
    for text in texts:
        for _, alias, last in alias_pairs(text):
            if last in types:
                found[alias] = last
            elif last in found:
                found[alias] = found[last]
    return found


def resolve(qualifier, unit_aliases, types):
    last = qualifier.split("::")[-1] if qualifier else ""
    if last in types:
        return last
    return unit_aliases.get(last)


CALLBACK_RE = re.compile(
    r"\(\s*int\s*\w*\s*,\s*const\s+([\w:]+)::Notification\s*&\s*(\w*)\s*,\s*const\s+[\w:]+::NotificationData"
    r"\s*&\s*\w*\s*,\s*void\s*\*\s*\w*\s*\)\s*(?:const\s*)?(?:->\s*[\w:]+\s*)?\{")
REGISTER_RE = re.compile(r"(?<![\w])((?:[\w\]\)]+(?:->|\.))*)(?:registerForNotification(?:WithReply)?|registerWithInfo)\s*\(")
KIND_RE = re.compile(r"(?:([\w]+(?:::\w+)*)::)?\b(k\w+)\b")


def kinds_in(expr, types, unit_aliases, preferred):
    """[(type, kind)] named in an expression; a bare name is taken as a kind of the preferred type."""
    found = []
    for m in KIND_RE.finditer(expr):
        qualifier, kind = m.group(1), m.group(2)
        t = resolve(qualifier, unit_aliases, types) if qualifier else None
        if t is None and not qualifier:
            t = preferred if preferred and kind in types.get(preferred, {}) else None
        if t and kind in types[t]:
            found.append((t, kind))
    return found


ASSERT_RE = re.compile(r"\b\w*(?:ASSERT|assert)\w*\s*\(")


def without_assertions(body):
    """A body with its assertion calls blanked: a kind asserted never to come is not handled."""
    out = body
    for m in reversed(list(ASSERT_RE.finditer(body))):
        end = matching(out, m.end() - 1, "(", ")")
        out = out[:m.start()] + " " * (end - m.start()) + out[end:]
    return out


def handled(body, param, types, unit_aliases, ctype, unit_text=None, depth=0):
    """The kinds of ctype a callback body tells apart; None when it takes every kind (never looks at its
    notification, has an else or default branch, or hands the notification on to a handler that does).
    A handler of the unit that the notification is handed to is read in its place."""
    if not param:
        return None
    body = without_assertions(body)
    p = re.escape(param)
    exprs = []
    conditions = [body[m.end():matching(body, m.end() - 1, "(", ")") - 1]
                  for m in re.finditer(r"\bif\s*\(", body)]
    for where in [body] + conditions:
        found = re.findall(r"\b%s\s*[!=]=\s*([\w:]+)" % p, where)
        found += re.findall(r"([\w:]+)\s*[!=]=\s*%s\b" % p, where)
        if where is body:
            everywhere = len(found)
        else:
            exprs += found
    if everywhere > len(exprs):
        return None  # a comparison used as a value, not to branch: every kind has its effect
    switched = re.search(r"\bswitch\s*\(\s*(?:static_cast<[^>]*>\s*\(\s*|int\s*\(\s*)?%s\b" % p, body)
    if switched:
        exprs += re.findall(r"\bcase\s+([\w:]+)\s*:", body)
        if re.search(r"\bdefault\s*:\s*(?!break\b|return\b|;|\})", body):
            return None
    passed = list(re.finditer(r"(\w+)\s*\(((?:[^()]|\([^()]*\))*?)\b(?:int\s*\(\s*|static_cast\s*<[^>]*>\s*\(\s*)?%s\b\s*\)?\s*[,)]"
                              % p, body))
    for m in passed:
        if m.group(1) in ("if", "while", "switch", "int", "static_cast", "return"):
            continue
        position = len(split_args(m.group(2))) - 1 if m.group(2).strip() else 0
        sub = None
        if unit_text is not None and depth == 0:
            sub = handler_kinds(unit_text, m.group(1), position, types, unit_aliases, ctype)
        if sub is None:
            return None
        exprs.append(None)
        return sub | set(kinds_of(exprs, types, unit_aliases, ctype))
    if not exprs:
        return None
    if re.search(r"\belse\b(?!\s*if\b)(?!\s*;)", body) or re.search(r"%s\s*[!=]=\s*[\w:]+\s*\?" % p, body):
        return None
    return set(kinds_of(exprs, types, unit_aliases, ctype))


def kinds_of(exprs, types, unit_aliases, ctype):
    for e in exprs:
        if e is None:
            continue
        if re.fullmatch(r"\d+", e):
            yield int(e)
            continue
        for t, k in kinds_in(e, types, unit_aliases, ctype):
            if t == ctype:
                yield types[t][k]


def handler_kinds(unit_text, name, position, types, unit_aliases, ctype):
    """What a handler of the unit that takes the notification as its position-th argument tells apart;
    None when the unit does not define it or it takes every kind."""
    results = []
    for m in re.finditer(r"\b%s\s*\(([^(){};]*)\)\s*(?:const\s*)?(?:override\s*)?\{" % re.escape(name),
                         unit_text):
        params = split_args(m.group(1))
        if position >= len(params):
            continue
        pname = re.findall(r"(\w+)\s*(?:=[^,]*)?$", params[position].strip())
        if not pname:
            return None
        body = unit_text[m.end() - 1:matching(unit_text, m.end() - 1)]
        h = handled(body, pname[0], types, unit_aliases, ctype, unit_text, 1)
        if h is None:
            return None
        results.append(h)
    if not results:
        return None
    return set().union(*results)


def statement_start(text, pos):
    i = max(text.rfind(";", 0, pos), text.rfind("{", 0, pos), text.rfind("}", 0, pos))
    return i + 1


class Unit:
    """A .cpp and the header of its stem: one text, and the headers it includes for its aliases."""

    def __init__(self, stem, files, context=""):
        self.stem = stem
        self.files = files  # [(path, stripped text)]
        self.text = "\n".join(t for _, t in files)
        self.context = context  # the included headers' texts
        self.receivers = {}
        self.starts = []
        at = 0
        for path, t in files:
            self.starts.append((at, path))
            at += len(t) + 1

    def where(self, pos, root):
        start, path = [s for s in self.starts if s[0] <= pos][-1]
        return "%s:%d" % (os.path.relpath(path, root), self.text.count("\n", start, pos) + 1)


def units_of(texts, includes, root):
    by_stem = {}
    for path in sorted(texts):
        stem, _ = os.path.splitext(path)
        by_stem.setdefault(stem, []).append((path, texts[path]))
    units = []
    for stem, files in sorted(by_stem.items()):
        mine = {p for p, _ in files}
        context = []
        for p, _ in files:
            for inc in includes.get(p, ()):
                full = os.path.join(root, inc)
                if full in texts and full not in mine:
                    context.append(texts[full])
        units.append(Unit(stem, files, context))
    return units


BEFORE_NAME_RES = (re.compile(r"([\w:]+)::Client\s*>*\s*[*&]?\s*(?:\w+\s*,\s*)*$"),
                   re.compile(r"QJNamedNotifierClient\s*<\s*([\w:]+)\s*>\s*>*\s*[*&]?\s*$"))
AFTER_NAME_RE = re.compile(r"\s*=\s*(?:std::make_unique\s*<\s*)?([\w:]+)::Client\b")


def receiver_type(unit, receiver, types, unit_aliases):
    """The notifier type of the client a registration goes through, from its declarations and creations
    in the unit; None when they name none or several."""
    name = re.findall(r"(\w+)\s*(?:->|\.)?\s*$", receiver)
    if not name:
        return None
    key = (unit.stem, name[-1])
    if key in unit.receivers:
        return unit.receivers[key]
    text = unit.text
    found = set()
    for m in re.finditer(r"\b%s\b" % re.escape(name[-1]), text):
        before = text[max(0, m.start() - 160):m.start()]
        hits = [rx.search(before) for rx in BEFORE_NAME_RES] + [AFTER_NAME_RE.match(text, m.end())]
        for hit in hits:
            t = hit and resolve(hit.group(1), unit_aliases, types)
            if t:
                found.add(t)
    # One name given clients of several types (a template's member) says nothing.
    unit.receivers[key] = found.pop() if len(found) == 1 else None
    return unit.receivers[key]


def loop_kinds(unit_text, pos, var, types, unit_aliases, preferred):
    """Kinds a registration through a variable goes over: the range of the loop that binds it, or the
    array or list that the range names."""
    head = unit_text[max(0, pos - 1500):pos]
    loops = list(re.finditer(r"\bfor\s*\(\s*[\w:&\s]+?\b%s\s*:\s*" % re.escape(var), head))
    if not loops:
        return []
    start = max(0, pos - 1500) + loops[-1].end()
    end = matching(unit_text, start - 1, "(", ")") if unit_text[start - 1] == "(" else None
    depth, i = 1, start
    while i < len(unit_text) and depth:
        depth += {"(": 1, ")": -1}.get(unit_text[i], 0)
        i += 1
    rng = unit_text[start:i - 1]
    found = kinds_in(rng, types, unit_aliases, preferred)
    if found:
        return found
    arr = re.match(r"\s*([\w:]+)\s*$", rng)
    if arr:
        name = re.escape(arr.group(1).split("::")[-1])
        m = re.search(r"\b%s\s*(?:\[\s*\w*\s*\])?\s*(?:=\s*)?\{([^}]*)\}" % name, unit_text)
        if m:
            return kinds_in(m.group(1), types, unit_aliases, preferred)
    del end
    return []


def own_type(unit_text, types, unit_aliases):
    """The notifier type a unit implements (its class derives from <Type>::Notifier or QJNotifier<...>)."""
    for m in re.finditer(r"\bpublic\s+([\w:]+)::Notifier\b|\bQJNotifier\s*<\s*([\w:]+)::Notification\b",
                         unit_text):
        t = resolve(m.group(1) or m.group(2), unit_aliases, types)
        if t:
            return t
    return None


def published(units, types):
    """{type: set of kind values} that some notifyClients... call publishes, and the types with a call
    whose kind the check cannot read (any kind may be published)."""
    pub, dynamic = {}, set()
    call_re = re.compile(r"\b(%s)\s*\(" % "|".join(NOTIFY_CALLS))
    for unit in units:
        text = unit.text
        if not call_re.search(text):
            continue
        ua = aliases(unit.context + [text], types)
        mine = own_type(text, types, ua) or own_type("\n".join(unit.context), types, ua)
        for m in call_re.finditer(text):
            if re.match(r"\s*(?:void|bool)\b", text[statement_start(text, m.start()):m.start()]):
                continue  # a declaration or definition of the call itself
            end = matching(text, m.end() - 1, "(", ")")
            args = text[m.end():end - 1]
            first = split_args(args)[0] if args.strip() else ""
            found = kinds_in(first, types, ua, mine)
            if found:
                for t, k in found:
                    pub.setdefault(t, set()).add(types[t][k])
            elif mine:
                dynamic.add(mine)
    for name, target in SHARED_NOTIFIER.items():
        pub.setdefault(name, set()).update(pub.get(target, set()))
        if target in dynamic:
            dynamic.add(name)
    return pub, dynamic


def split_args(args):
    out, depth, cur = [], 0, []
    for c in args:
        if c in "([{<":
            depth += 1
        elif c in ")]}>":
            depth -= 1
        if c == "," and depth == 0:
            out.append("".join(cur))
            cur = []
        else:
            cur.append(c)
    out.append("".join(cur))
    return out


class Finding:
    def __init__(self, key, where, message):
        self.key, self.where, self.message = key, where, message

    def __str__(self):
        return "%s: %s [%s]" % (self.where, self.message, self.key)


def kind_name(types, t, value):
    names = [k for k, v in types[t].items() if v == value]
    return names[0] if names else str(value)


def wiring_findings(units, types, root):
    findings = []
    pub, dynamic = published(units, types)
    for unit in units:
        text = unit.text
        if "Notification" not in text:
            continue
        ua = aliases(unit.context + [text], types)
        shown = os.path.relpath(unit.files[0][0], root)
        callbacks = {}  # type -> (handled kinds or None for all, first line)
        for m in CALLBACK_RE.finditer(text):
            t = resolve(m.group(1), ua, types)
            if not t:
                continue
            body = text[m.end() - 1:matching(text, m.end() - 1)]
            h = handled(body, m.group(2), types, ua, t, text)
            prev = callbacks.get(t)
            if prev is None:
                callbacks[t] = (h, m.start())
            elif prev[0] is not None:
                callbacks[t] = (None if h is None else prev[0] | h, prev[1])
        registered = {}  # type -> {value: line}
        unread = set()
        for m in REGISTER_RE.finditer(text):
            before = text[statement_start(text, m.start()):m.start()]
            if re.search(r"\b(?:void|bool|virtual|override)\b", before) or re.search(r"\bun$", before):
                continue
            end = matching(text, m.end() - 1, "(", ")")
            args = split_args(text[m.end():end - 1])
            rt = receiver_type(unit, m.group(1), types, ua)
            found = kinds_in(args[0], types, ua, rt)
            if not found:
                var = re.match(r"\s*(?:static_cast\s*<[^>]*>\s*\(\s*)?(?:[\w:]+\s*\(\s*)?(\w+)\s*\)*\s*$", args[0])
                if var:
                    found = loop_kinds(text, m.start(), var.group(1), types, ua, rt)
            if not found:
                if rt or not KIND_RE.search(args[0]):
                    unread.add(rt)  # None: through a variable, on a client whose type the check cannot read
                continue
            for t, k in found:
                registered.setdefault(t, {}).setdefault(types[t][k], m.start())
        for t in sorted(set(callbacks) | set(registered)):
            h, cb_line = callbacks.get(t, (None, 0))
            r = registered.get(t, {})
            if h is not None and t not in unread and None not in unread:
                for v in sorted(h - set(r)):
                    k = kind_name(types, t, v)
                    findings.append(Finding("handled-unregistered %s %s %s" % (shown, t, k), unit.where(cb_line, root),
                                            "a %s callback handles %s (%s), which no client here registers for"
                                            % (t, k, v)))
                if callbacks.get(t) and t in callbacks:
                    for v in sorted(set(r) - h):
                        k = kind_name(types, t, v)
                        findings.append(Finding("registration-dropped %s %s %s" % (shown, t, k),
                                                unit.where(r[v], root),
                                                "registers for %s %s (%s), which its callback drops" % (t, k, v)))
            if t not in dynamic:
                for v in sorted(set(r) - pub.get(t, set())):
                    k = kind_name(types, t, v)
                    findings.append(Finding("registered-unpublished %s %s %s" % (shown, t, k), unit.where(r[v], root),
                                            "registers for %s %s (%s), which no notifier publishes" % (t, k, v)))
    return findings


MEMBER_RE = re.compile(
    r"(?:std::(?:unique_ptr|shared_ptr)\s*<\s*((?:[\w:]+::Client|QJNamedNotifierClient\s*<[^<>]*>|[\w:]*Proxy|"
    r"[\w:]*Protocol))\s*>|(std::function\s*<[^;{}]*?>))\s*((?:\w+\s*,\s*)*\w+)\s*(?:;|\{\s*\}\s*;|=\s*nullptr\s*;)")


def member_findings(units, texts, root, includes):
    """Clients, proxies and hooks a unit declares that no source sets."""
    findings = []
    includers, folders = {}, {}
    for path in texts:
        folders.setdefault(os.path.dirname(path), []).append(path)
    for path, incs in includes.items():
        for inc in incs:
            includers.setdefault(os.path.join(root, inc), set()).add(path)
    for unit in units:
        for path, text in unit.files:
            for m in MEMBER_RE.finditer(text):
                names = [n.strip() for n in m.group(3).split(",")]
                if m.group(2) and not any(re.search(r"(Hook|Callback|Handler)$", n) for n in names):
                    continue
                before = text[statement_start(text, m.start()):m.start()]
                if re.search(r"[(=]|\breturn\b|\bstatic\b|\bextern\b", before):
                    continue  # a parameter, a local's initialiser, a global
                for name in names:
                    if m.group(2) and not re.search(r"(Hook|Callback|Handler)$", name):
                        continue
                    if set_anywhere(name, unit, texts, includers, folders):
                        continue
                    shown = os.path.relpath(path, root)
                    findings.append(Finding("never-made %s %s" % (shown, name), "%s:%d" % (shown, line_of(text, m.start())),
                                            "%s is declared and never created or set" % name))
    return findings


def set_anywhere(name, unit, texts, includers, folders):
    """Whether a source of the unit, of its folder or including its header creates or sets the member."""
    n = re.escape(name)
    set_re = re.compile(
        r"\b%s\s*(?:=(?!=)|\(\s*[^)\s]|\{\s*[^}\s])|\b%s\s*(?:\.|->)\s*(?:reset\s*\(\s*[^)\s]|emplace|swap)|"
        r"(?:swap|exchange)\s*\([^;]*\b%s\b|(?<!&)&(?!&)\s*(?:\w+\s*(?:\.|->)\s*)*%s\b(?!\s*\()|"
        # handed to a call, which may set it through a reference (a made-on-first-use proxy)
        r"(?:\b(?!(?:if|while|switch|return|sizeof)\b)[A-Za-z_]\w*\s*(?:<[^<>;]*>\s*)?\(|,)\s*"
        r"(?:\w+\s*(?:\.|->)\s*)*%s\s*[,)]" % (n, n, n, n, n))
    near = set(folders.get(os.path.dirname(unit.files[0][0]), ()))
    for p, _ in unit.files:
        near |= includers.get(p, set())
    return any(name in texts[path] and set_re.search(texts[path]) for path in near)


def source_files(root, folders):
    for folder in folders:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, folder)):
            dirnames[:] = sorted(d for d in dirnames
                                 if not d.startswith(".") and d not in ("Tests", "Testing", "Fuzz", "Fixtures"))
            for f in sorted(filenames):
                if f.endswith((".h", ".cpp")):
                    yield os.path.join(dirpath, f)


INCLUDE_RE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def read_tree(root, folders):
    """{path: stripped text} and {path: [included paths, from the root]}."""
    texts, includes = {}, {}
    for path in source_files(root, folders):
        with open(path, encoding="utf-8", errors="replace") as f:
            raw = f.read()
        includes[path] = INCLUDE_RE.findall(raw)
        texts[path] = strip(raw)
    return texts, includes


def read_allow(path):
    allow = {}
    if not os.path.exists(path):
        return allow
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            key, sep, reason = line.partition("|")
            if not sep or not reason.strip():
                raise SystemExit("%s:%d: an entry is a key, '|' and its reason" % (path, number))
            fields = key.split()
            if len(fields) > 1 and "*" in fields[1]:
                raise SystemExit("%s:%d: an entry names its unit; a pattern there would pass units added "
                                 "later" % (path, number))
            allow[" ".join(fields)] = (reason.strip(), number)
    return allow


def check(root, folders, allow_path):
    texts, includes = read_tree(root, folders)
    types = notification_types({p: t for p, t in texts.items() if p.endswith(".h")})
    units = units_of(texts, includes, root)
    findings = wiring_findings(units, types, root) + member_findings(units, texts, root, includes)
    allow = read_allow(allow_path)

    def allowed_by(finding):
        return [k for k in allow if fnmatch.fnmatchcase(finding.key, k)]

    open_findings = [f for f in findings if not allowed_by(f)]
    used = {k for f in findings for k in allowed_by(f)}
    stale, notes = [], []
    for k, (reason, n) in sorted(allow.items(), key=lambda kv: kv[1][1]):
        if k in used:
            continue
        line = "%s:%d: allowed %r matches no finding" % (os.path.relpath(allow_path, root), n, k)
        if reason.startswith(PENDING):
            notes.append(line + " (its mend has landed: drop the entry)")
        else:
            stale.append(line)
    return open_findings, stale, findings, notes


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--root", default=".")
    ap.add_argument("--folders", nargs="*", default=list(DEFAULT_ROOTS))
    ap.add_argument("--allow", default=ALLOW_FILE)
    ap.add_argument("--all", action="store_true", help="list allowed findings too")
    args = ap.parse_args(argv)
    root = os.path.abspath(args.root)
    open_findings, stale, findings, notes = check(root, args.folders, args.allow)
    for f in findings if args.all else open_findings:
        print(f)
    for s in stale + notes:
        print(s)
    if open_findings or stale:
        print("seamcheck: %d finding(s), %d stale allow entr%s" % (len(open_findings), len(stale),
                                                                 "y" if len(stale) == 1 else "ies"))
        return 1
    print("seamcheck: no finding (%d allowed)" % len(findings))
    return 0


if __name__ == "__main__":
    sys.exit(main())
