// Parcels: the data of a transaction, with binder objects and file descriptors beside it.
#pragma once

#include <android/binder_status.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AIBinder AIBinder;
typedef struct AParcel AParcel;

// A free-standing parcel (tests and tools); transactions make their own.
AParcel* AParcel_create(void);
// Accepts null. Closes descriptors the parcel still owns and drops its binder references.
void AParcel_delete(AParcel* parcel);

binder_status_t AParcel_setDataPosition(const AParcel* parcel, int32_t position);
int32_t AParcel_getDataPosition(const AParcel* parcel);
int32_t AParcel_getDataSize(const AParcel* parcel);

// Null is allowed and is read back as null.
binder_status_t AParcel_writeStrongBinder(AParcel* parcel, AIBinder* binder);
// On success *binder is null or a binder the caller owns one strong reference to.
binder_status_t AParcel_readStrongBinder(const AParcel* parcel, AIBinder** binder);

// The parcel duplicates fd; the caller keeps its own. -1 writes a null descriptor.
binder_status_t AParcel_writeParcelFileDescriptor(AParcel* parcel, int fd);
// On success the caller owns *fd (-1 for a null descriptor).
binder_status_t AParcel_readParcelFileDescriptor(const AParcel* parcel, int* fd);

binder_status_t AParcel_writeStatusHeader(AParcel* parcel, const AStatus* status);
// On success the caller owns *status.
binder_status_t AParcel_readStatusHeader(const AParcel* parcel, AStatus** status);

// Asked for length bytes including the terminator, or -1 for a null string.
typedef bool (*AParcel_stringAllocator)(void* stringData, int32_t length, char** buffer);
// length is the byte length without terminator; a null string with length -1.
binder_status_t AParcel_writeString(AParcel* parcel, const char* string, int32_t length);
binder_status_t AParcel_readString(const AParcel* parcel, void* stringData,
                                   AParcel_stringAllocator allocator);

typedef bool (*AParcel_int32ArrayAllocator)(void* arrayData, int32_t length, int32_t** outBuffer);
// length -1 writes a null array.
binder_status_t AParcel_writeInt32Array(AParcel* parcel, const int32_t* arrayData, int32_t length);
binder_status_t AParcel_readInt32Array(const AParcel* parcel, void* arrayData,
                                       AParcel_int32ArrayAllocator allocator);

typedef binder_status_t (*AParcel_writeParcelableElement)(AParcel* parcel, const void* arrayData,
                                                          size_t index);
typedef binder_status_t (*AParcel_readParcelableElement)(const AParcel* parcel, void* arrayData,
                                                         size_t index);
typedef bool (*AParcel_parcelableArrayAllocator)(void* arrayData, int32_t length);
// Lays down the int32 count, then calls elementWriter for each index from 0 upward.
binder_status_t AParcel_writeParcelableArray(AParcel* parcel, const void* arrayData, int32_t length,
                                             AParcel_writeParcelableElement elementWriter);
// Reads the count, calls allocator once with it, then elementReader for each index.
binder_status_t AParcel_readParcelableArray(const AParcel* parcel, void* arrayData,
                                            AParcel_parcelableArrayAllocator allocator,
                                            AParcel_readParcelableElement elementReader);

binder_status_t AParcel_writeInt32(AParcel* parcel, int32_t value);
binder_status_t AParcel_writeUint32(AParcel* parcel, uint32_t value);
binder_status_t AParcel_writeInt64(AParcel* parcel, int64_t value);
binder_status_t AParcel_writeUint64(AParcel* parcel, uint64_t value);
binder_status_t AParcel_writeFloat(AParcel* parcel, float value);
binder_status_t AParcel_writeDouble(AParcel* parcel, double value);
binder_status_t AParcel_writeBool(AParcel* parcel, bool value);
binder_status_t AParcel_writeChar(AParcel* parcel, uint16_t value);
binder_status_t AParcel_writeByte(AParcel* parcel, int8_t value);

binder_status_t AParcel_readInt32(const AParcel* parcel, int32_t* value);
binder_status_t AParcel_readUint32(const AParcel* parcel, uint32_t* value);
binder_status_t AParcel_readInt64(const AParcel* parcel, int64_t* value);
binder_status_t AParcel_readUint64(const AParcel* parcel, uint64_t* value);
binder_status_t AParcel_readFloat(const AParcel* parcel, float* value);
binder_status_t AParcel_readDouble(const AParcel* parcel, double* value);
binder_status_t AParcel_readBool(const AParcel* parcel, bool* value);
binder_status_t AParcel_readChar(const AParcel* parcel, uint16_t* value);
binder_status_t AParcel_readByte(const AParcel* parcel, int8_t* value);

#ifdef __cplusplus
}  // extern "C"
#endif
