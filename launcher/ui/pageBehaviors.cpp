#include "launcher/ui/appWindow.h"

void updateCarousel(const char *) {}
