"""Runs a .tflite model through the project's TensorFlow Lite C library
(ctypes), the way the application's controller does: signature "predict",
input "x", outputs by name, state tensors zeroed before every prediction."""
import ctypes as C
import glob
import os
import subprocess

import numpy as np

OUTPUTS = ["noise_profile_db", "attack_ms", "release_ms", "threshold_db", "knee_db", "ratio",
           "output_gain_db"]
# byte offset of `is_variable` in TfLiteTensor (type, data, dims, params,
# allocation_type, bytes, allocation, name, delegate, buffer_handle,
# data_is_stale, is_variable) on x86_64
IS_VARIABLE_OFFSET = 77


def library_path():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(os.path.dirname(here))
    prefix = subprocess.run(["bash", os.path.join(root, "third_party", "tflite", "prefix.sh")],
                            capture_output=True, text=True).stdout.strip()
    cands = [os.path.join(prefix, "lib", "libtensorflowlite_c.so")] if prefix else []
    cands += glob.glob(os.path.expanduser("~/.cache/nelvaro/tflite-*/lib/libtensorflowlite_c.so"))
    for c in cands:
        if os.path.exists(c):
            return c
    raise SystemExit("libtensorflowlite_c.so not found: build TensorFlow Lite first (scripts/setup)")


class _XnnOptions(C.Structure):
    _fields_ = [("num_threads", C.c_int32), ("rest", C.c_uint8 * 124)]


class Runner:
    def __init__(self, model_path, xnnpack=False, threads=1, xnn_threads=2):
        L = self.lib = C.CDLL(library_path())
        vp = C.c_void_p
        for name, res, args in [
            ("TfLiteModelCreate", vp, [vp, C.c_size_t]),
            ("TfLiteInterpreterOptionsCreate", vp, []),
            ("TfLiteInterpreterOptionsSetNumThreads", None, [vp, C.c_int32]),
            ("TfLiteInterpreterOptionsAddDelegate", None, [vp, vp]),
            ("TfLiteInterpreterCreate", vp, [vp, vp]),
            ("TfLiteInterpreterAllocateTensors", C.c_int, [vp]),
            ("TfLiteInterpreterGetSignatureCount", C.c_int32, [vp]),
            ("TfLiteInterpreterGetSignatureKey", C.c_char_p, [vp, C.c_int32]),
            ("TfLiteInterpreterGetSignatureRunner", vp, [vp, C.c_char_p]),
            ("TfLiteSignatureRunnerAllocateTensors", C.c_int, [vp]),
            ("TfLiteSignatureRunnerGetInputTensor", vp, [vp, C.c_char_p]),
            ("TfLiteSignatureRunnerGetOutputTensor", vp, [vp, C.c_char_p]),
            ("TfLiteSignatureRunnerInvoke", C.c_int, [vp]),
            ("TfLiteSignatureRunnerDelete", None, [vp]),
            ("TfLiteInterpreterGetTensor", vp, [vp, C.c_int]),
            ("TfLiteTensorCopyFromBuffer", C.c_int, [vp, vp, C.c_size_t]),
            ("TfLiteTensorData", vp, [vp]),
            ("TfLiteTensorByteSize", C.c_size_t, [vp]),
            ("TfLiteTensorName", C.c_char_p, [vp]),
            ("TfLiteInterpreterDelete", None, [vp]),
            ("TfLiteInterpreterOptionsDelete", None, [vp]),
            ("TfLiteModelDelete", None, [vp]),
            ("TfLiteXNNPackDelegateOptionsDefault", _XnnOptions, []),
            ("TfLiteXNNPackDelegateCreate", vp, [C.POINTER(_XnnOptions)]),
            ("TfLiteXNNPackDelegateDelete", None, [vp]),
        ]:
            f = getattr(L, name)
            f.restype = res
            f.argtypes = args
        with open(model_path, "rb") as f:
            self.data = C.create_string_buffer(f.read())
        self.model = L.TfLiteModelCreate(self.data, len(self.data.raw) - 1)
        if not self.model:
            raise RuntimeError("Failed to load TFLite model")
        self.options = L.TfLiteInterpreterOptionsCreate()
        L.TfLiteInterpreterOptionsSetNumThreads(self.options, threads)
        self.delegate = None
        if xnnpack:
            o = L.TfLiteXNNPackDelegateOptionsDefault()
            o.num_threads = xnn_threads
            self.delegate = L.TfLiteXNNPackDelegateCreate(C.byref(o))
            if not self.delegate:
                raise RuntimeError("no XNNPACK delegate")
            L.TfLiteInterpreterOptionsAddDelegate(self.options, self.delegate)
        self.interp = L.TfLiteInterpreterCreate(self.model, self.options)
        if not self.interp:
            raise RuntimeError("Failed to create TFLite interpreter")
        if L.TfLiteInterpreterAllocateTensors(self.interp) != 0:
            raise RuntimeError("Failed to allocate TFLite tensors")
        self.signatures = [L.TfLiteInterpreterGetSignatureKey(self.interp, i).decode()
                           for i in range(L.TfLiteInterpreterGetSignatureCount(self.interp))]
        self.runner = L.TfLiteInterpreterGetSignatureRunner(self.interp, self.signatures[0].encode())
        if not self.runner or L.TfLiteSignatureRunnerAllocateTensors(self.runner) != 0:
            raise RuntimeError("no signature runner")
        self.state = []
        self.n_tensors = 0
        i = 0
        while i < 100000:
            t = L.TfLiteInterpreterGetTensor(self.interp, i)
            if not t:
                break
            if C.c_bool.from_address(t + IS_VARIABLE_OFFSET).value:
                self.state.append(i)
            i += 1
        self.n_tensors = i

    def state_tensors(self):
        L = self.lib
        out = []
        for i in self.state:
            t = L.TfLiteInterpreterGetTensor(self.interp, i)
            out.append((i, L.TfLiteTensorName(t).decode(), L.TfLiteTensorByteSize(t)))
        return out

    def reset_state(self):
        L = self.lib
        for i in self.state:
            t = L.TfLiteInterpreterGetTensor(self.interp, i)
            d, n = L.TfLiteTensorData(t), L.TfLiteTensorByteSize(t)
            if d and n:
                C.memset(d, 0, n)

    def predict(self, x):
        L = self.lib
        x = np.ascontiguousarray(x, dtype=np.float32)
        t = L.TfLiteSignatureRunnerGetInputTensor(self.runner, b"x")
        if not t or L.TfLiteTensorCopyFromBuffer(t, x.ctypes.data, x.nbytes) != 0:
            raise RuntimeError("Failed to copy data to input tensor")
        if L.TfLiteSignatureRunnerInvoke(self.runner) != 0:
            raise RuntimeError("Failed to invoke signature runner")
        out = {}
        for name in OUTPUTS:
            o = L.TfLiteSignatureRunnerGetOutputTensor(self.runner, name.encode())
            n = L.TfLiteTensorByteSize(o) // 4
            out[name] = np.ctypeslib.as_array((C.c_float * n).from_address(L.TfLiteTensorData(o))).copy()
        return out

    def close(self):
        L = self.lib
        L.TfLiteSignatureRunnerDelete(self.runner)
        L.TfLiteInterpreterDelete(self.interp)
        L.TfLiteModelDelete(self.model)
        L.TfLiteInterpreterOptionsDelete(self.options)
        if self.delegate:
            L.TfLiteXNNPackDelegateDelete(self.delegate)
