// Version symbols of CWUtilities (shipped as TBFoundation.framework).
#include "kit/export.h"

extern "C" {
CW_EXPORT extern const double CWUtilitiesVersionNumber;
CW_EXPORT extern const unsigned char CWUtilitiesVersionString[];

const double CWUtilitiesVersionNumber = 6590.0;
const unsigned char CWUtilitiesVersionString[] = "@(#)PROGRAM:CWUtilities  PROJECT:CWUtilities-6590\n";
}
