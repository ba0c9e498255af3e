#include "vyx/astro.hpp"
