"""A small writer for TensorFlow Lite model files.

Python classes for the TFLite flatbuffer schema are generated with flatc
from the schema.fbs that the TensorFlow Lite build installs (into the cache,
once). `Graph` collects tensors, constant buffers and operators of one
subgraph and writes a model with one signature.
"""
import glob
import os
import subprocess
import sys

import numpy as np

from common import cache_dir


def schema_path():
    cands = []
    try:
        root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        prefix = subprocess.run(["bash", os.path.join(root, "third_party", "tflite", "prefix.sh")],
                                capture_output=True, text=True).stdout.strip()
        if prefix:
            cands.append(os.path.join(prefix, "include", "tensorflow", "lite", "schema", "schema.fbs"))
    except OSError:
        pass
    cands += glob.glob(os.path.expanduser("~/.cache/nelvaro/tflite-*/include/tensorflow/lite/schema/schema.fbs"))
    cands += glob.glob(os.path.expanduser("~/.cache/nelvaro/tflite-*.work/src/tensorflow/tensorflow/lite/schema/schema.fbs"))
    for c in cands:
        if os.path.exists(c):
            return c
    raise SystemExit("schema.fbs not found: build TensorFlow Lite first (scripts/setup)")


def load_schema():
    out = os.path.join(cache_dir(), "tflite_py")
    if not os.path.exists(os.path.join(out, "tflite", "Model.py")):
        os.makedirs(out, exist_ok=True)
        flatc = None
        for c in glob.glob(os.path.expanduser("~/.cache/nelvaro/tflite-*/bin/flatc")) + ["flatc"]:
            flatc = c
            break
        subprocess.run([flatc, "--python", "--gen-object-api", "-o", out, schema_path()], check=True)
    if out not in sys.path:
        sys.path.insert(0, out)
    import tflite  # noqa: F401
    return out


load_schema()
import flatbuffers  # noqa: E402
from tflite import Model as _M, SubGraph as _SG, Tensor as _T, Operator as _O  # noqa: E402
from tflite import OperatorCode as _OC, Buffer as _B, SignatureDef as _SD  # noqa: E402
from tflite import TensorMap as _TM, Metadata as _MD  # noqa: E402
from tflite.BuiltinOperator import BuiltinOperator as Op  # noqa: E402,F401
from tflite.BuiltinOptions import BuiltinOptions as Opt  # noqa: E402,F401
from tflite.TensorType import TensorType  # noqa: E402
import tflite  # noqa: E402


def _aligned_buffer_pack(self, builder):
    """Buffer data aligned to 16 bytes, as the runtime's kernels expect."""
    data = None
    if self.data is not None:
        raw = bytes(np.asarray(self.data, dtype=np.uint8).tobytes())
        builder.StartVector(1, len(raw), 16)
        builder.head = builder.head - len(raw)
        builder.Bytes[builder.head:builder.head + len(raw)] = raw
        data = builder.EndVector(len(raw)) if _end_vector_takes_len() else builder.EndVector()
    _B.BufferStart(builder)
    if data is not None:
        _B.BufferAddData(builder, data)
    return _B.BufferEnd(builder)


def _end_vector_takes_len():
    import inspect
    params = inspect.signature(flatbuffers.Builder.EndVector).parameters
    return "vectorNumElems" in params and params["vectorNumElems"].default is inspect.Parameter.empty


_B.BufferT.Pack = _aligned_buffer_pack

DTYPES = {np.float32: TensorType.FLOAT32, np.int32: TensorType.INT32,
          np.complex64: TensorType.COMPLEX64}


class Graph:
    def __init__(self):
        self.buffers = [_B.BufferT()]          # buffer 0: the empty sentinel
        self.tensors = []
        self.ops = []
        self.opcodes = []
        self.opcode_index = {}
        self.names = set()

    def _name(self, name):
        base, k = name, 1
        while name in self.names:
            name = "%s_%d" % (base, k)
            k += 1
        self.names.add(name)
        return name

    def tensor(self, name, shape, dtype=np.float32, variable=False):
        t = _T.TensorT()
        t.name = self._name(name)
        t.shape = list(int(s) for s in shape)
        t.type = DTYPES[dtype]
        b = _B.BufferT()
        self.buffers.append(b)
        t.buffer = len(self.buffers) - 1
        t.isVariable = bool(variable)
        self.tensors.append(t)
        return len(self.tensors) - 1

    def const(self, name, array, dtype=np.float32):
        a = np.ascontiguousarray(np.asarray(array, dtype=dtype))
        idx = self.tensor(name, a.shape, dtype)
        self.buffers[self.tensors[idx].buffer].data = np.frombuffer(a.tobytes(), dtype=np.uint8)
        return idx

    def shape(self, idx):
        return list(self.tensors[idx].shape)

    def op(self, code, inputs, out_shapes, options_type=0, options=None, name="t",
           out_dtype=np.float32, version=1):
        key = (code, version)
        if key not in self.opcode_index:
            oc = _OC.OperatorCodeT()
            oc.builtinCode = code
            oc.deprecatedBuiltinCode = min(code, 127)
            oc.version = version
            self.opcodes.append(oc)
            self.opcode_index[key] = len(self.opcodes) - 1
        single = not (out_shapes and isinstance(out_shapes[0], (list, tuple)))
        shapes = [out_shapes] if single else out_shapes
        outs = [self.tensor(name, s, out_dtype) for s in shapes]
        o = _O.OperatorT()
        o.opcodeIndex = self.opcode_index[key]
        o.inputs = list(inputs)
        o.outputs = outs
        o.builtinOptionsType = options_type
        o.builtinOptions = options
        self.ops.append(o)
        return outs[0] if single else outs

    def write(self, path, inputs, outputs, signature_key, metadata=None):
        """inputs/outputs: lists of (name, tensor index)."""
        sg = _SG.SubGraphT()
        sg.tensors = self.tensors
        sg.operators = self.ops
        sg.inputs = [i for _, i in inputs]
        sg.outputs = [i for _, i in outputs]
        sg.name = "main"
        for n, i in inputs + outputs:
            self.tensors[i].name = n
        sd = _SD.SignatureDefT()
        sd.signatureKey = signature_key
        sd.subgraphIndex = 0

        def tmap(n, i):
            m = _TM.TensorMapT()
            m.name = n
            m.tensorIndex = i
            return m
        sd.inputs = [tmap(n, i) for n, i in inputs]
        sd.outputs = [tmap(n, i) for n, i in outputs]
        m = _M.ModelT()
        m.version = 3
        m.description = "nelvaro"
        m.operatorCodes = self.opcodes
        m.subgraphs = [sg]
        m.signatureDefs = [sd]
        m.metadata = []
        for key, value in (metadata or {}).items():
            b = _B.BufferT()
            raw = value.encode() + b"\0" * (16 - len(value))
            b.data = np.frombuffer(raw, dtype=np.uint8)
            self.buffers.append(b)
            md = _MD.MetadataT()
            md.name = key
            md.buffer = len(self.buffers) - 1
            m.metadata.append(md)
        m.buffers = self.buffers
        builder = flatbuffers.Builder(1 << 20)
        builder.Finish(m.Pack(builder), file_identifier=b"TFL3")
        data = bytes(builder.Output())
        tmp = path + ".tmp"
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
        return len(data)


def options(kind, **fields):
    """An options object of the generated schema, e.g. options('Conv2D', padding=1)."""
    mod = getattr(tflite, kind + "Options")
    o = getattr(mod, kind + "OptionsT")()
    for k, v in fields.items():
        if not hasattr(o, k):
            raise AttributeError("%sOptions has no field %s" % (kind, k))
        setattr(o, k, v)
    return getattr(Opt, kind + "Options"), o
