#include "vyx/settings.hpp"
