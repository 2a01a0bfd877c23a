// The OpenCL headers as the back end uses them: every API version from 1.0
// to 3.0 declared, so the driver can pick the call a device's version allows.
#pragma once
#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 300
#endif
#define CL_USE_DEPRECATED_OPENCL_1_0_APIS
#define CL_USE_DEPRECATED_OPENCL_1_1_APIS
#define CL_USE_DEPRECATED_OPENCL_1_2_APIS
#define CL_USE_DEPRECATED_OPENCL_2_0_APIS
#include <CL/cl.h>
#include <CL/cl_ext.h>
#include <CL/cl_gl.h>

// Every OpenCL entry point the back end calls, for the table below.
#define VQ_OPENCL_ENTRY_POINTS(X)                                                                                      \
    X(clBuildProgram) X(clCreateBuffer) X(clCreateCommandQueue) X(clCreateCommandQueueWithProperties)                \
    X(clCreateContext) X(clCreateContextFromType) X(clCreateFromGLBuffer) X(clCreateFromGLRenderbuffer)               \
    X(clCreateFromGLTexture) X(clCreateFromGLTexture2D) X(clCreateImage) X(clCreateImage2D) X(clCreateKernel)         \
    X(clCreateKernelsInProgram) X(clCreateProgramWithBinary) X(clCreateProgramWithSource) X(clCreateUserEvent)        \
    X(clEnqueueAcquireGLObjects) X(clEnqueueBarrier) X(clEnqueueBarrierWithWaitList) X(clEnqueueCopyBuffer)           \
    X(clEnqueueCopyBufferRect) X(clEnqueueCopyBufferToImage) X(clEnqueueCopyImage) X(clEnqueueCopyImageToBuffer)      \
    X(clEnqueueFillBuffer) X(clEnqueueFillImage) X(clEnqueueMarker) X(clEnqueueMarkerWithWaitList)                    \
    X(clEnqueueNDRangeKernel) X(clEnqueueReadBuffer) X(clEnqueueReadBufferRect) X(clEnqueueReadImage)                 \
    X(clEnqueueReleaseGLObjects) X(clEnqueueWaitForEvents) X(clEnqueueWriteBuffer) X(clEnqueueWriteBufferRect)        \
    X(clEnqueueWriteImage) X(clFinish) X(clGetCommandQueueInfo) X(clGetContextInfo) X(clGetDeviceIDs)                 \
    X(clGetDeviceInfo) X(clGetEventProfilingInfo) X(clGetExtensionFunctionAddress)                                    \
    X(clGetExtensionFunctionAddressForPlatform) X(clGetImageInfo) X(clGetKernelWorkGroupInfo) X(clGetPlatformIDs)     \
    X(clGetPlatformInfo) X(clGetProgramBuildInfo) X(clGetProgramInfo) X(clGetSupportedImageFormats)                   \
    X(clReleaseCommandQueue) X(clReleaseContext) X(clReleaseEvent) X(clReleaseKernel) X(clReleaseMemObject)           \
    X(clReleaseProgram) X(clRetainCommandQueue) X(clRetainContext) X(clRetainEvent) X(clRetainMemObject)              \
    X(clRetainProgram) X(clSetKernelArg) X(clSetUserEventStatus) X(clWaitForEvents)

namespace VQ::GPGPU {

// The OpenCL functions the back end calls through, one pointer each, named
// as the API names them. The table starts out pointing at the ICD loader's
// own functions. A test may replace entries (and put the old ones back) to
// answer a query differently while the real platform does the work: that is
// how the roads of devices older than any installed one are exercised. The
// table is not guarded: change it only while no device is in use.
struct OpenCLEntryPoints {
#define VQ_OPENCL_ENTRY_POINT_FIELD(fn) decltype(&::fn) fn = &::fn;
    VQ_OPENCL_ENTRY_POINTS(VQ_OPENCL_ENTRY_POINT_FIELD)
#undef VQ_OPENCL_ENTRY_POINT_FIELD
};

// The table in use.
OpenCLEntryPoints& CL();

} // namespace VQ::GPGPU
