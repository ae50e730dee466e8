#include "app/main/desktop.h"

int main() { return sonvar::run(); }
