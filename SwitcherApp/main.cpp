#include <cstdio>

int main() {
    std::fprintf(stderr, "Tovaline: the application is not assembled yet\n");
    return 0;
}
