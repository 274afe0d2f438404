"""A numpy float32 reference of the BERT encoder forward pass with CLS or mean pooling and
L2 normalisation, computed from the safetensors weights. It follows the textbook
formulation (separate Q/K/V projections, explicit transposes), not the embedder's fused
kernels, so the two only agree if both are right."""

import json
import math

import numpy as np
from safetensors.numpy import load_file



def _erf(x):
    # Abramowitz and Stegun 7.1.26: absolute error below 1.5e-7, far inside the tolerance.
    a = np.abs(x)
    t = 1.0 / (1.0 + 0.3275911 * a)
    poly = ((((1.061405429 * t - 1.453152027) * t + 1.421413741) * t - 0.284496736) * t + 0.254829592) * t
    return np.sign(x) * (1.0 - poly * np.exp(-a * a))


def _layer_norm(x, w, b, eps):
    x64 = x.astype(np.float64)
    mean = x64.mean(-1, keepdims=True)
    var = x64.var(-1, keepdims=True)
    return ((x64 - mean) / np.sqrt(var + eps) * w + b).astype(np.float32)


def _gelu(x):
    return (x.astype(np.float64) * 0.5 * (1.0 + _erf(x.astype(np.float64) / math.sqrt(2.0)))).astype(np.float32)


class ReferenceBert:
    def __init__(self, model_dir):
        cfg = json.loads((model_dir / "config.json").read_text())
        self.h = cfg["hidden_size"]
        self.heads = cfg["num_attention_heads"]
        self.layers = cfg["num_hidden_layers"]
        self.eps = float(cfg.get("layer_norm_eps", 1e-12))
        self.w = {k: v.astype(np.float32) for k, v in load_file(str(model_dir / "model.safetensors")).items()}

    def _lin(self, x, name):
        return x @ self.w[name + ".weight"].T + self.w[name + ".bias"]

    def forward(self, ids, mask, pooling):
        w = self.w
        ids = np.asarray(ids)
        mask = np.asarray(mask, dtype=np.float32)
        n = len(ids)
        x = w["embeddings.word_embeddings.weight"][ids] + w["embeddings.position_embeddings.weight"][:n]
        x = x + w["embeddings.token_type_embeddings.weight"][0]
        x = _layer_norm(x, w["embeddings.LayerNorm.weight"], w["embeddings.LayerNorm.bias"], self.eps)
        d = self.h // self.heads
        add_mask = np.where(mask == 1, 0.0, np.finfo(np.float32).min).astype(np.float32)
        for i in range(self.layers):
            p = f"encoder.layer.{i}."
            q, k, v = (self._lin(x, p + "attention.self." + t).reshape(n, self.heads, d).transpose(1, 0, 2)
                       for t in ("query", "key", "value"))
            s = (q.astype(np.float64) @ k.transpose(0, 2, 1).astype(np.float64)) / math.sqrt(d) + add_mask
            s = np.exp(s - s.max(-1, keepdims=True))
            prob = s / s.sum(-1, keepdims=True)
            c = (prob @ v.astype(np.float64)).transpose(1, 0, 2).reshape(n, self.h).astype(np.float32)
            a = _layer_norm(self._lin(c, p + "attention.output.dense") + x,
                            w[p + "attention.output.LayerNorm.weight"], w[p + "attention.output.LayerNorm.bias"], self.eps)
            f = self._lin(_gelu(self._lin(a, p + "intermediate.dense")), p + "output.dense")
            x = _layer_norm(f + a, w[p + "output.LayerNorm.weight"], w[p + "output.LayerNorm.bias"], self.eps)
        if pooling == "cls":
            v = x[0].astype(np.float64)
        else:
            v = (x.astype(np.float64) * mask[:, None]).sum(0) / max(mask.sum(), 1.0)
        return (v / np.linalg.norm(v)).astype(np.float32)
