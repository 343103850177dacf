// Linkage of everything the library exports: C names, cdecl, visible.
#pragma once

#if defined(_WIN32)
#if defined(PLC_BUILDING_LIBRARY) || defined(PLC_STATIC)
#define PLC_API extern "C" __declspec(dllexport)
#else
#define PLC_API extern "C" __declspec(dllimport)
#endif
#else
#define PLC_API extern "C" __attribute__((visibility("default")))
#endif
