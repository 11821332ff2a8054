/*
 * Neutral defaults for derived classes: a placeholder description and every key refused.
 */
#include "kit/analysis/framework/metro_base.h"

CMetroBase::~CMetroBase() = default;

std::string CMetroBase::Description() const { return "<no description>"; }

int CMetroBase::SetValueForKey(const char*, const void*) { return kKeyUnknown; }
