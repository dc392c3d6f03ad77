// Writes a byte-level BPE tokenizer folder (vocab.json, merges.txt, tokenizer_config.json) from a
// published tokenizer.json and its tokenizer_config.json, with Node's standard library only.
// The files are written into a temporary folder beside the destination, which is renamed into
// place only once all three are complete; a destination with the same contents is left alone.
// Any fault prints one line naming the file and exits 1.
//
//   node tokenizer-folder.mjs <tokenizer.json> <tokenizer_config.json> <destination folder>
import fs from "node:fs";
import path from "node:path";

class Malformed extends Error {}

function fail(file, what) {
  throw new Malformed(`${file}: ${what}`);
}

function readJson(file) {
  let bytes;
  try {
    bytes = fs.readFileSync(file);
  } catch (e) {
    fail(file, e.code === "ENOENT" ? "no such file" : `cannot read (${e.code ?? e.message})`);
  }
  let text;
  try {
    text = new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    fail(file, "not UTF-8 text");
  }
  try {
    return { bytes, json: JSON.parse(text) };
  } catch (e) {
    fail(file, `not valid JSON (${e.message})`);
  }
}

const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

// A merge is "left right" or [left, right]; merges.txt can only hold pieces without blanks.
function mergePair(entry) {
  const pair = typeof entry === "string" ? entry.split(" ") : entry;
  if (!Array.isArray(pair) || pair.length !== 2) return null;
  const good = (s) => typeof s === "string" && s.length > 0 && !/[ \n\r]/.test(s);
  return good(pair[0]) && good(pair[1]) ? pair : null;
}

function vocabAndMerges(file, tokenizer) {
  const model = tokenizer.model;
  if (!isObject(model) || model.type !== "BPE") fail(file, "model is not a BPE model");
  if (!isObject(model.vocab)) fail(file, "model.vocab is not a string→int map");
  for (const [token, id] of Object.entries(model.vocab)) {
    if (!Number.isSafeInteger(id) || id < 0) fail(file, `model.vocab gives ${JSON.stringify(token)} the id ${JSON.stringify(id)}`);
  }
  if (!Array.isArray(model.merges)) fail(file, "model.merges is not a list");
  const lines = ["#version: 0.2"];
  model.merges.forEach((entry, i) => {
    const pair = mergePair(entry);
    if (!pair) fail(file, `model.merges[${i}] is not a pair of tokens: ${JSON.stringify(entry)}`);
    lines.push(`${pair[0]} ${pair[1]}`);
  });
  return { vocab: JSON.stringify(model.vocab), merges: lines.join("\n") + "\n" };
}

// The added tokens of both files, which must agree: the folder keeps tokenizer_config.json's
// table, and the tokenizer cuts every added token out of the text as it stands.
function checkAddedTokens(tokenizerFile, tokenizer, configFile, config) {
  if (!Array.isArray(tokenizer.added_tokens)) fail(tokenizerFile, "added_tokens is not a list");
  const published = new Map();
  for (const token of tokenizer.added_tokens) {
    if (!isObject(token) || !Number.isSafeInteger(token.id) || typeof token.content !== "string" || token.content === "") {
      fail(tokenizerFile, `added token ${JSON.stringify(token)} has no id or content`);
    }
    for (const flag of ["single_word", "lstrip", "rstrip", "normalized"]) {
      if (token[flag] === true) fail(tokenizerFile, `added token ${JSON.stringify(token.content)} sets ${flag}, which the folder cannot hold`);
    }
    published.set(String(token.id), token.content);
  }
  const table = isObject(config) ? config.added_tokens_decoder : undefined;
  if (!isObject(table)) fail(configFile, "added_tokens_decoder is not an object");
  const ids = Object.keys(table);
  for (const id of ids) {
    const entry = table[id];
    if (!isObject(entry) || typeof entry.content !== "string") fail(configFile, `added token ${id} has no content`);
    if (published.get(id) !== entry.content) {
      fail(configFile, `added token ${id} is ${JSON.stringify(entry.content)}, tokenizer.json has ${JSON.stringify(published.get(id) ?? null)}`);
    }
  }
  for (const [id, content] of published) {
    if (!(id in table)) fail(configFile, `added token ${id} ${JSON.stringify(content)} of tokenizer.json is missing`);
  }
}

function writeSynced(file, data) {
  const fd = fs.openSync(file, "w");
  try {
    fs.writeSync(fd, data);
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
}

function sameContents(folder, files) {
  return Object.entries(files).every(([name, data]) => {
    try {
      return fs.readFileSync(path.join(folder, name)).equals(Buffer.from(data));
    } catch {
      return false;
    }
  });
}

function install(destination, files) {
  const parent = path.dirname(destination);
  fs.mkdirSync(parent, { recursive: true });
  if (fs.existsSync(destination) && sameContents(destination, files)) return;
  const temporary = path.join(parent, `.${path.basename(destination)}.tmp-${process.pid}`);
  const old = path.join(parent, `.${path.basename(destination)}.old-${process.pid}`);
  fs.rmSync(temporary, { recursive: true, force: true });
  try {
    fs.mkdirSync(temporary);
    for (const [name, data] of Object.entries(files)) writeSynced(path.join(temporary, name), data);
    if (fs.existsSync(destination)) fs.renameSync(destination, old);
    try {
      fs.renameSync(temporary, destination);
    } catch (e) {
      if (fs.existsSync(old)) fs.renameSync(old, destination);
      throw e;
    }
  } finally {
    fs.rmSync(temporary, { recursive: true, force: true });
    fs.rmSync(old, { recursive: true, force: true });
  }
}

function main([tokenizerFile, configFile, destination]) {
  if (!destination) throw new Malformed("usage: node tokenizer-folder.mjs <tokenizer.json> <tokenizer_config.json> <folder>");
  const tokenizer = readJson(tokenizerFile);
  const config = readJson(configFile);
  if (!isObject(tokenizer.json)) fail(tokenizerFile, "not a JSON object");
  const { vocab, merges } = vocabAndMerges(tokenizerFile, tokenizer.json);
  checkAddedTokens(tokenizerFile, tokenizer.json, configFile, config.json);
  install(destination, { "vocab.json": vocab, "merges.txt": merges, "tokenizer_config.json": config.bytes });
}

try {
  main(process.argv.slice(2));
} catch (e) {
  process.stderr.write(`${e instanceof Malformed ? e.message : `${process.argv[4]}: ${e.message}`}\n`);
  process.exit(1);
}
