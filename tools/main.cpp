// brisvel-demo: runs the scenarios the project has and prints what happened.
//
//   brisvel-demo            every scenario, in order
//   brisvel-demo NAME ...   only the named scenarios ("kernel", "link")
#include <cstdio>
#include <cstring>

#if BRISVEL_HAVE_KERNEL_DEMO
#include "kernel_demo.hpp"
#endif
#if BRISVEL_HAVE_LINK_DEMO
#include "link_demo.hpp"
#endif

namespace {

struct Scenario {
    const char* name;
    const char* summary;
    int (*run)(std::FILE* out);
};

constexpr Scenario kScenarios[] = {
#if BRISVEL_HAVE_LINK_DEMO
    {"link", "the reader link: plug the reader, insert a card, a command exchange, a card event",
     RunLinkDemo},
#endif
#if BRISVEL_HAVE_KERNEL_DEMO
    {"kernel", "the emulated kernel: requests, completions, a time-out, a caught verifier breach",
     RunKernelDemo},
#endif
    {nullptr, nullptr, nullptr},
};

}  // namespace

int main(int argc, char** argv) {
    int failures = 0;
    int ran = 0;
    for (const Scenario* s = kScenarios; s->name != nullptr; ++s) {
        bool wanted = argc < 2;
        for (int i = 1; i < argc; ++i) wanted = wanted || std::strcmp(argv[i], s->name) == 0;
        if (!wanted) continue;
        std::printf("=== scenario '%s': %s\n", s->name, s->summary);
        int rc = s->run(stdout);
        std::printf("=== scenario '%s' %s\n\n", s->name, rc == 0 ? "completed" : "FAILED");
        failures += rc != 0;
        ++ran;
    }
    if (ran == 0) {
        std::fprintf(stderr, "no scenario ran\n");
        return 2;
    }
    return failures == 0 ? 0 : 1;
}
