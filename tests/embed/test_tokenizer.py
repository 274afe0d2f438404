"""The tokenizer against the reference library (HF tokenizers) on the real tokenizer.json of
all-MiniLM-L6-v2: identical ids and attention masks, truncation to 512 included."""

import json
import random

import pytest

from embed_helpers import minilm_dir

tokenizers = pytest.importorskip("tokenizers")

MAX_LEN = 512


def _long_text(n_words: int) -> str:
    rng = random.Random(7)
    words = ["memory", "assistant", "remembered", "Zürich", "naïve", "東京", "🙂", "re-use", "it's", "x1000",
             "unbelievable", "the", "a", "ü", "qwzxv", "PyTorch", "embeddings"]
    return " ".join(rng.choice(words) for _ in range(n_words))


CORPUS = [
    "",
    " ",
    "Hello, world!",
    "The quick brown fox jumps over the lazy dog.",
    "Crème brûlée, façade, naïve café, Ångström, Øresund, São Paulo",
    "ÀÉÎÕÜ àéîõü ÇçÑñ ŁłŚśŻż İstanbul ΣΊΣΥΦΟΣ ǅungla",
    "東京タワーは日本にあります。北京欢迎你！한국어 텍스트",
    "mixed中文text with 𠀀𪜀 extension B and 丽 compatibility",
    "emoji 😀🎉👍🏽 👨‍👩‍👧 🥰 🫠 ❤️ flags 🇫🇷",
    "controls\x00\x01\x07 tab\there\nnewline\r\rcarriage \x0b\x0c \x1f\x7f\x85 end",
    "zero\u200bwidth\u200djoiner\ufeffbom \u00adsoft\u2028line\u2029para \ufffdrepl",
    "punctuation!!! ??? ... --- ((( ))) [[[ ]]] {{{ }}} @@@ ### $$$ %%% ^^^ &&& *** ~~~ ``` ||| \\\\",
    "quotes «guillemets» „low” ‘single’ — em–en dash ‽ ¿Qué? ¡Sí! 、。「」",
    "math ∑ ∫ √ ≤ ≥ ± × ÷ ∞ µ ° ² ³ ½ ⅓ ①",
    "[CLS] special [SEP] tokens [MASK] inside [PAD] text [UNK]",
    "no space[CLS]between[SEP]x",
    "supercalifragilisticexpialidocious antidisestablishmentarianism pneumonoultramicroscopicsilicovolcanoconiosis",
    "a" * 99 + " " + "b" * 100 + " " + "c" * 101,
    "URL https://example.com/path?q=1&r=2#frag e-mail a.b@example.org",
    "numbers 3.14159 1,000,000 -42 +7 1e-12 0x1F",
    "ﬁ ligature ＦＵＬＬＷＩＤＴＨ ｶﾀｶﾅ Ⅻ ℌ ㎏",
    "combining e\u0301 a\u0308 o\u0323\u0302 stacked z\u0335\u0321",
    "\u0130\u0131 dotted and dotless, ß straße ẞ",
    "Arabic مرحبا بالعالم Hebrew שלום Thai สวัสดี Devanagari नमस्ते",
    "\t\n  leading and trailing whitespace \u3000\u00a0 ",
    _long_text(10_000),
]


@pytest.fixture(scope="module")
def reference():
    path = minilm_dir() / "tokenizer.json"
    tok = tokenizers.Tokenizer.from_file(str(path))
    tok.enable_truncation(MAX_LEN, strategy="longest_first", direction="right", stride=0)
    return str(path), tok


@pytest.mark.parametrize("text", CORPUS, ids=range(len(CORPUS)))
def test_ids_and_masks_match_reference(embed_probe, reference, text):
    path, tok = reference
    ref = tok.encode(text)
    [(ids, mask)] = embed_probe.tokenize_many(path, [text], MAX_LEN)
    assert ids == ref.ids
    assert mask == ref.attention_mask


def test_long_text_is_truncated_with_separator_last(embed_probe, reference):
    path, _ = reference
    [(ids, mask)] = embed_probe.tokenize_many(path, [_long_text(10_000)], MAX_LEN)
    assert len(ids) == MAX_LEN and sum(mask) == MAX_LEN
    assert ids[0] == 101 and ids[-1] == 102


def test_every_code_point_matches_reference(embed_probe, tmp_path):
    # Each code point between two letters, through the whole normaliser, pre-tokeniser and
    # WordPiece. Only code points whose general category has not changed since Unicode 3.2
    # are compared: the reference library carries older Unicode tables than utf8proc, so
    # characters assigned (or recategorised) since then may legitimately differ.
    import unicodedata

    old = unicodedata.ucd_3_2_0
    obj = json.loads((minilm_dir() / "tokenizer.json").read_text())
    obj["padding"] = obj["truncation"] = None
    path = _write(tmp_path, obj)
    tok = tokenizers.Tokenizer.from_file(path)
    # Every code point of the basic plane, a stride through the (mostly unassigned) rest.
    candidates = list(range(0x20, 0x10000)) + list(range(0x10000, 0x110000, 13))
    points = [c for c in candidates
              if not 0xD800 <= c <= 0xDFFF and old.category(chr(c)) == unicodedata.category(chr(c))]
    for start in range(0, len(points), 100_000):
        texts = ["x" + chr(c) + "y" for c in points[start : start + 100_000]]
        mine = embed_probe.tokenize_many(path, texts, 0)
        ref = tok.encode_batch(texts)
        bad = [hex(ord(t[1])) for t, m, r in zip(texts, mine, ref) if m[0] != r.ids]
        assert bad == []


def _write(tmp_path, obj):
    p = tmp_path / "tokenizer.json"
    p.write_text(json.dumps(obj) if not isinstance(obj, str) else obj)
    return str(p)


def _tiny(**over):
    base = {
        "added_tokens": [{"id": 1, "content": "[CLS]", "special": True, "single_word": False, "lstrip": False,
                          "rstrip": False, "normalized": False},
                         {"id": 2, "content": "[SEP]", "special": True, "single_word": False, "lstrip": False,
                          "rstrip": False, "normalized": False}],
        "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                       "strip_accents": None, "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": {"type": "TemplateProcessing",
                           "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}},
                                      {"Sequence": {"id": "A", "type_id": 0}},
                                      {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
                           "pair": [],
                           "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [1], "tokens": ["[CLS]"]},
                                              "[SEP]": {"id": "[SEP]", "ids": [2], "tokens": ["[SEP]"]}}},
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100,
                  "vocab": {"[PAD]": 0, "[CLS]": 1, "[SEP]": 2, "[UNK]": 3, "hello": 4, "world": 5, "##s": 6,
                            "un": 7, "##able": 8, "!": 9, "cafe": 10}},
    }
    base.update(over)
    return base


@pytest.mark.parametrize(
    "over, text",
    [
        ({}, "Hello worlds! unable CAFÉ"),
        ({"padding": {"strategy": {"Fixed": 12}, "direction": "Left", "pad_to_multiple_of": None, "pad_id": 0,
                      "pad_type_id": 0, "pad_token": "[PAD]"}}, "hello world"),
        ({"padding": {"strategy": "BatchLongest", "direction": "Right", "pad_to_multiple_of": 8, "pad_id": 0,
                      "pad_type_id": 0, "pad_token": "[PAD]"}}, "hello world"),
        ({"normalizer": {"type": "BertNormalizer", "clean_text": False, "handle_chinese_chars": False,
                         "strip_accents": False, "lowercase": False}}, "Hello café 東京"),
        ({"post_processor": {"type": "BertProcessing", "sep": ["[SEP]", 2], "cls": ["[CLS]", 1]}}, "hello"),
    ],
    ids=["basic", "fixed-left-padding", "multiple-of", "no-normalising", "bert-processing"],
)
def test_configurations_match_reference(embed_probe, tmp_path, over, text):
    path = _write(tmp_path, _tiny(**over))
    tok = tokenizers.Tokenizer.from_file(path)
    tok.enable_truncation(5 if over == {} else 64)
    ref = tok.encode(text)
    [(ids, mask)] = embed_probe.tokenize_many(path, [text], 5 if over == {} else 64)
    assert (ids, mask) == (ref.ids, ref.attention_mask)


@pytest.mark.parametrize(
    "content, detail",
    [
        ("{not json", "tokenizer error: tokenizer.json is not a JSON object"),
        ('{"model": {"type": "BPE", "vocab": {}}}', "tokenizer error: unsupported model type"),
        ('{"model": {"type": "WordPiece", "vocab": {"a": -1}}}', "tokenizer error: vocab entry a is not a token id"),
        ('{"model": {"type": "WordPiece", "vocab": []}}', "tokenizer error: WordPiece model has no vocab"),
    ],
)
def test_damaged_tokenizer_json_is_an_error(embed_probe, tmp_path, content, detail):
    with pytest.raises(ValueError, match="^" + detail.replace("(", r"\(").replace(")", r"\)")):
        embed_probe.tokenize_many(_write(tmp_path, content), ["hello"])


def test_missing_unknown_token_is_an_error(embed_probe, tmp_path):
    obj = _tiny()
    del obj["model"]["vocab"]["[UNK]"]
    with pytest.raises(ValueError, match="Missing \\[UNK\\] token"):
        embed_probe.tokenize_many(_write(tmp_path, obj), ["zzz"])
