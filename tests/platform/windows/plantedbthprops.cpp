// A library named bthprops.cpl that a test puts beside its program, as a file of that name could
// lie beside an unzipped dlmx.exe in a downloads folder: the stack must never load it.
#include <windows.h>

extern "C" __declspec(dllexport) BOOL WINAPI PlantedBthprops()
{
    return TRUE;
}
