// Visibility of the exported NVX classes and helpers.
#ifndef NVX_EXPORT_H
#define NVX_EXPORT_H

#if defined(PKI_BUILDING_LIBRARY)
#define NVX_API __attribute__((visibility("default")))
#else
#define NVX_API
#endif

#endif
