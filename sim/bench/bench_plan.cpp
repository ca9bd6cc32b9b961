/*
 * Turns a Plan into text records and back. FormatPlan writes one record per field or list entry
 * through FormatRecord, and ParsePlan rebuilds the Plan from ParseRecords, checking each key
 * against its field count. Console names and the network, tree and share flags travel as words.
 */
#include "bench_plan.h"

#include "bench_text.h"

namespace bench {

namespace {

// Pipes breaks out to the shared return, so a value outside the three listed also comes out as
// "pipes".
const char *ConsoleName(Console console) {
    switch (console) {
    case Console::Terminal:
        return "terminal";
    case Console::Inherit:
        return "inherit";
    case Console::Pipes:
        break;
    }
    return "pipes";
}

// Tries each console's name in turn; an unknown name leaves *console untouched and returns false,
// which ParsePlan reports as a bad record.
bool ConsoleFromName(const std::string &name, Console *console) {
    for (Console c : {Console::Pipes, Console::Terminal, Console::Inherit}) {
        if (name == ConsoleName(c)) {
            *console = c;
            return true;
        }
    }
    return false;
}

void Add(std::string *text, std::vector<std::string> fields) {
    *text += FormatRecord(fields);
}

// Puts the key first, e.g. key "argv" with {"ls", "-l"} gives {"argv", "ls", "-l"}.
std::vector<std::string> Prefixed(const char *key, const std::vector<std::string> &rest) {
    std::vector<std::string> fields{key};
    fields.insert(fields.end(), rest.begin(), rest.end());
    return fields;
}

} // namespace

std::string FormatPlan(const Plan &plan) {
    std::string text;
    // The whole argv is one record of any length, so an empty argv writes just {"argv"}, which
    // ParsePlan reads back empty and then rejects.
    Add(&text, Prefixed("argv", plan.argv));
    for (const std::string &e : plan.env) {
        Add(&text, {"env", e});
    }
    for (const std::string &e : plan.command_env) {
        Add(&text, {"command_env", e});
    }
    Add(&text, {"cwd", plan.cwd});
    Add(&text, {"console", ConsoleName(plan.console)});
    Add(&text, {"network", plan.private_network ? "private" : "host"});
    for (const PlanInterface &i : plan.interfaces) {
        Add(&text, {"interface", i.name, i.mac});
    }
    for (const PlanTree &t : plan.trees) {
        Add(&text, {"tree", t.path, t.create ? "create" : "existing"});
    }
    for (const PlanShare &s : plan.shares) {
        Add(&text, {"share", s.path, s.writable ? "rw" : "ro"});
    }
    for (const std::string &d : plan.dev_nodes) {
        Add(&text, {"dev", d});
    }
    for (const PlanBind &b : plan.binds) {
        Add(&text, {"bind", b.source, b.target});
    }
    for (const PlanService &s : plan.services) {
        // Name and ready word come before the argv words; ParsePlan accepts a service record only
        // with at least one argv word (four fields).
        std::vector<std::string> fields{"service", s.name, s.ready};
        fields.insert(fields.end(), s.argv.begin(), s.argv.end());
        Add(&text, fields);
    }
    Add(&text, {"stub_program", plan.stub_program});
    for (const std::string &s : plan.stubs) {
        Add(&text, {"stub", s});
    }
    for (const std::string &c : plan.collect) {
        Add(&text, {"collect", c});
    }
    for (const std::string &a : plan.allowed_leftovers) {
        Add(&text, {"allow", a});
    }
    return text;
}

bool ParsePlan(const std::string &text, Plan *plan, std::string *error) {
    *plan = Plan{};
    for (const std::vector<std::string> &f : ParseRecords(text)) {
        const std::string &key = f[0];
        size_t n = f.size();
        bool ok = true;
        // Takes any field count; a later argv record replaces an earlier one.
        if (key == "argv") {
            plan->argv.assign(f.begin() + 1, f.end());
        } else if (key == "env" && n == 2) {
            plan->env.push_back(f[1]);
        } else if (key == "command_env" && n == 2) {
            plan->command_env.push_back(f[1]);
        } else if (key == "cwd" && n == 2) {
            plan->cwd = f[1];
        } else if (key == "console" && n == 2) {
            ok = ConsoleFromName(f[1], &plan->console);
        } else if (key == "network" && n == 2) {
            // Any word but "host" means private; likewise a tree is "create" only on that exact
            // word and a share writable only on "rw".
            plan->private_network = f[1] != "host";
        } else if (key == "interface" && n == 3) {
            plan->interfaces.push_back({f[1], f[2]});
        } else if (key == "tree" && n == 3) {
            plan->trees.push_back({f[1], f[2] == "create"});
        } else if (key == "share" && n == 3) {
            plan->shares.push_back({f[1], f[2] == "rw"});
        } else if (key == "dev" && n == 2) {
            plan->dev_nodes.push_back(f[1]);
        } else if (key == "bind" && n == 3) {
            plan->binds.push_back({f[1], f[2]});
        } else if (key == "service" && n >= 4) {
            plan->services.push_back({f[1], f[2], {f.begin() + 3, f.end()}});
        } else if (key == "stub_program" && n == 2) {
            plan->stub_program = f[1];
        } else if (key == "stub" && n == 2) {
            plan->stubs.push_back(f[1]);
        } else if (key == "collect" && n == 2) {
            plan->collect.push_back(f[1]);
        } else if (key == "allow" && n == 2) {
            plan->allowed_leftovers.push_back(f[1]);
        } else {
            ok = false;
        }
        // The first bad record ends parsing and leaves *plan partly filled.
        if (!ok) {
            *error = "bad plan record: " + FormatRecord(f);
            return false;
        }
    }
    // A plan must name a command even when every record parsed.
    if (plan->argv.empty()) {
        *error = "plan without a command";
        return false;
    }
    return true;
}

} // namespace bench
