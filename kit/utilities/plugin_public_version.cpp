// Version symbols of CWDSPPlugInPublic (shipped as TBDSPPluginPublic.framework).
#include "kit/export.h"

extern "C" {
// Declared extern first because a namespace-scope const otherwise has internal linkage, and the
// definitions below would not be exported.
CW_EXPORT extern const double CWDSPPlugInPublicVersionNumber;
CW_EXPORT extern const unsigned char CWDSPPlugInPublicVersionString[];

const double CWDSPPlugInPublicVersionNumber = 6590.0;
const unsigned char CWDSPPlugInPublicVersionString[] = "@(#)PROGRAM:CWDSPPlugInPublic  PROJECT:CWDSP-6590\n";
}
