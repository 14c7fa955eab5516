// Placeholder until the engine lands.
#include <cstdio>

int main() {
    std::puts("zintaro-bench: not built yet");
    return 1;
}
