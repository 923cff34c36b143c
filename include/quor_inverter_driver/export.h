#ifndef QUOR_INVERTER_DRIVER_EXPORT_H_
#define QUOR_INVERTER_DRIVER_EXPORT_H_

// Everything not marked with this macro stays hidden in the shared library.
#if defined(_WIN32)
#if defined(QUOR_INVERTER_DRIVER_BUILDING)
#define QUOR_INVERTER_DRIVER_API __declspec(dllexport)
#else
#define QUOR_INVERTER_DRIVER_API __declspec(dllimport)
#endif
#else
#define QUOR_INVERTER_DRIVER_API __attribute__((visibility("default")))
#endif

#endif  // QUOR_INVERTER_DRIVER_EXPORT_H_
