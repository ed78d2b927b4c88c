// Marks the library's exported set; everything else stays hidden.
#pragma once

#define ORVANE_EXPORT __attribute__((visibility("default")))
