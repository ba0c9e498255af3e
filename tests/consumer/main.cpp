#include <cstdio>

#include <vyx/settings.hpp>

int main() {
    vyx::VYXSettings settings;
    settings.validate();
    std::printf("random_seed=%d\n", settings.getInt("random_seed"));
    return settings.getInt("random_seed") == 42 ? 0 : 1;
}
