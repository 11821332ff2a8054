#pragma once
// The one export macro of the kit. Frameworks are built with hidden visibility;
// what another framework, a tool or a test reaches is marked CW_EXPORT (classes
// thrown or caught across frameworks included, so their type information is
// shared).
#define CW_EXPORT __attribute__((visibility("default")))
