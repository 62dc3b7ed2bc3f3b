// Checks rendered Kubernetes objects (a YAML stream, from files or standard input) offline
// against the Kubernetes and prometheus-operator schemas of the npm packages kubernetes-models
// and @kubernetes-models/prometheus-operator. Their validators check types, required fields and
// formats but accept fields they do not know; this also fails on those (a misspelt field is one).
// Every object is validated through a proxy that records which of its fields the validator
// looked at: a field never looked at in an object whose schema names its fields is unknown.
// Usage: node validate.mjs [file...]; exit status 1 when any object fails.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import yaml from "js-yaml";

const here = dirname(fileURLToPath(import.meta.url));
const schemaDirs = {
  core: join(here, "node_modules/kubernetes-models/_schemas"),
  monitoring: join(here, "node_modules/@kubernetes-models/prometheus-operator/_schemas"),
};

function schemaFile(apiVersion, kind) {
  if (apiVersion.startsWith("monitoring.coreos.com/")) {
    const v = apiVersion.split("/")[1];
    const V = v[0].toUpperCase() + v.slice(1);
    return join(schemaDirs.monitoring,
                `ComGithubPrometheusOperatorPrometheusOperatorPkgApisMonitoring${V}${kind}.js`);
  }
  const [group, version] = apiVersion.includes("/") ? apiVersion.split("/") : ["core", apiVersion];
  const name = group.split(".")[0];
  const cap = (s) => s[0].toUpperCase() + s.slice(1);
  const groupName = group.endsWith(".k8s.io") ? group.replace(/\.k8s\.io$/, "").split(".").map(cap).join("")
                                                : cap(name);
  return join(schemaDirs.core, `IoK8sApi${groupName}${cap(version)}${kind}.js`);
}

// A proxy over `value` that records the fields read, per path.
function tracked(value, path, seen, proxies) {
  if (value === null || typeof value !== "object") return value;
  if (proxies.has(path)) return proxies.get(path).proxy;
  const entry = { value, read: new Set(), listed: false };
  seen.set(path, entry);
  const proxy = new Proxy(value, {
    get(t, k, r) {
      if (typeof k !== "string") return Reflect.get(t, k, r);
      entry.read.add(k);
      if (Object.prototype.hasOwnProperty.call(t, k)) return tracked(t[k], `${path}.${k}`, seen, proxies);
      return Reflect.get(t, k, r);
    },
    has(t, k) { if (typeof k === "string") entry.read.add(k); return Reflect.has(t, k); },
    ownKeys(t) { entry.listed = true; return Reflect.ownKeys(t); },
    getOwnPropertyDescriptor(t, k) {
      if (typeof k === "string") entry.read.add(k);
      return Reflect.getOwnPropertyDescriptor(t, k);
    },
  });
  proxies.set(path, { proxy });
  return proxy;
}

async function check(obj) {
  const id = `${obj.kind}/${obj.metadata?.name}`;
  const file = schemaFile(String(obj.apiVersion), String(obj.kind));
  let validate;
  try {
    ({ validate } = await import(pathToFileURL(file).href));
  } catch {
    return [`${id}: no schema for ${obj.apiVersion} ${obj.kind}`];
  }
  // kubectl wraps a Secret's base64 text over lines; the API server reads it whole.
  if (obj.kind === "Secret" && obj.data) {
    for (const k of Object.keys(obj.data)) obj.data[k] = String(obj.data[k]).replace(/\s+/g, "");
  }
  const seen = new Map();
  const ok = validate(tracked(obj, "", seen, new Map()));
  const errors = ok ? [] : validate.errors.map((e) => `${id}: ${e.instancePath || "/"} ${e.message ?? e.keyword} ${JSON.stringify(e.params)}`);
  for (const [path, { value, read, listed }] of seen) {
    // Lists, maps (the validator lists their keys) and free-form objects (no field read) pass.
    if (Array.isArray(value) || listed || read.size === 0) continue;
    for (const key of Object.keys(value)) {
      if (!read.has(key)) errors.push(`${id}: unknown field ${path ? path.slice(1) + "." : ""}${key}`);
    }
  }
  return errors;
}

const inputs = process.argv.length > 2 ? process.argv.slice(2).map((f) => readFileSync(f, "utf8"))
                                        : [readFileSync(0, "utf8")];
let failed = 0;
let count = 0;
for (const text of inputs) {
  for (const obj of yaml.loadAll(text)) {
    if (obj == null) continue;
    count++;
    const errors = await check(obj);
    for (const e of errors) console.error(e);
    if (errors.length) failed++;
    else console.log(`ok ${obj.apiVersion} ${obj.kind}/${obj.metadata?.name}`);
  }
}
if (count === 0) { console.error("no objects in the input"); process.exit(1); }
process.exit(failed ? 1 : 0);
