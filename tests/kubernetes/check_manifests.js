#!/usr/bin/env node
// Offline check of the Kubernetes manifests against the object schemas of
// Kubernetes and of the Prometheus operator (the npm packages
// kubernetes-models and @kubernetes-models/prometheus-operator).
//
//   node check_manifests.js deploy DEPLOY_DIR ALERTS_FILE EXPORTER
//     renders each kustomization of DEPLOY_DIR (the default and every
//     overlay) as kustomize would, checks every object, then what the
//     objects promise each other: the port, the probes, the scrape timeout
//     against the exporter's --collect.timeout, the alerting rules against
//     ALERTS_FILE, and that every file is a resource or a patch.
//   node check_manifests.js rejected DIR ALERTS_FILE EXPORTER
//     every manifest file of DIR, and every kustomization directory in it,
//     must be refused, for the reason that its "# expect: TEXT" line gives.
//   node check_manifests.js render DIR
//     prints the objects of the kustomization in DIR, as checked.
//   node check_manifests.js containers DEPLOY_DIR
//     prints, as JSON, the exporter's container of the DaemonSet of each
//     kustomization, for the test that runs the exporter as it says.
//
// The schemas accept fields they do not know; this check refuses them, so
// that a misspelt field name ("readinesProbe") is an error, as it is for
// kubectl's server-side validation.
'use strict';

const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const YAML = require('yaml');
const jsonpatch = require('fast-json-patch');

// The model modules by apiVersion.
const kModelModules = {
  v1: 'kubernetes-models/v1',
  'apps/v1': 'kubernetes-models/apps/v1',
  'monitoring.coreos.com/v1': '@kubernetes-models/prometheus-operator/monitoring.coreos.com/v1',
};

// The fields of a kustomization that the renderer below implements; any
// other would be rendered differently from kustomize, so it is refused.
const kKustomizationFields = new Set(['apiVersion', 'kind', 'resources', 'patches']);

class CheckError extends Error {}

function fail(message) {
  throw new CheckError(message);
}

// Every document of a YAML file, parsed strictly (a repeated key is an error).
function load_documents(file) {
  const documents = YAML.parseAllDocuments(fs.readFileSync(file, 'utf8'), { uniqueKeys: true });
  const objects = [];
  for (const document of documents) {
    if (document.errors.length > 0) fail(`${file}: ${document.errors[0].message}`);
    const value = document.toJS();
    if (value !== null && value !== undefined) objects.push({ file, value });
  }
  return objects;
}

// A deep copy of a value whose objects record which of their properties the
// schema's validator reads, and whether it lists their keys (a map, such
// as labels, whose every key is accepted).
function tracked(value, records) {
  if (value === null || typeof value !== 'object') return value;
  const record = { read: new Set(), listed: false };
  const copy = Array.isArray(value)
    ? value.map((item) => tracked(item, records))
    : Object.fromEntries(Object.entries(value).map(([k, v]) => [k, tracked(v, records)]));
  record.target = copy;
  const proxy = new Proxy(copy, {
    get(target, key, receiver) {
      if (typeof key === 'string') record.read.add(key);
      return Reflect.get(target, key, receiver);
    },
    has(target, key) {
      if (typeof key === 'string') record.read.add(key);
      return Reflect.has(target, key);
    },
    ownKeys(target) {
      record.listed = true;
      return Reflect.ownKeys(target);
    },
  });
  records.set(proxy, record);
  return proxy;
}

// The fields below `proxy` that the validator never looked at.
function unknown_fields(proxy, records, where, out) {
  const record = records.get(proxy);
  if (record === undefined) return out;
  const target = record.target;
  for (const key of Object.keys(target)) {
    if (!Array.isArray(target) && !record.listed && !record.read.has(key)) {
      out.push(`${where}/${key}`);  // and nothing below it
    } else {
      unknown_fields(target[key], records, `${where}/${key}`, out);
    }
  }
  return out;
}

function model_of(object) {
  const module = kModelModules[object.apiVersion];
  if (module === undefined) fail(`unknown apiVersion "${object.apiVersion}"`);
  const model = require(module)[object.kind];
  if (typeof model !== 'function' || model.kind !== object.kind) {
    fail(`unknown kind "${object.kind}" of ${object.apiVersion}`);
  }
  return model;
}

// Checks one object against its schema; the list of its faults.
function schema_faults(object) {
  let model;
  try {
    model = model_of(object);
  } catch (error) {
    if (error instanceof CheckError) return [error.message];
    throw error;
  }
  const records = new WeakMap();
  const proxy = tracked(object, records);
  try {
    model.prototype.validate.call(proxy);
  } catch (error) {
    return [error.message];
  }
  return unknown_fields(proxy, records, '', []).map((field) => `unknown field ${field}`);
}

function name_of(object) {
  const meta = object.metadata || {};
  return `${object.apiVersion} ${object.kind} ${meta.namespace ? meta.namespace + '/' : ''}${meta.name}`;
}

// Does a patch's target select the object?
function selects(target, object) {
  const [group, version] = object.apiVersion.includes('/')
    ? object.apiVersion.split('/')
    : ['', object.apiVersion];
  return (target.group === undefined || target.group === group) &&
    (target.version === undefined || target.version === version) &&
    (target.kind === undefined || target.kind === object.kind) &&
    (target.name === undefined || target.name === (object.metadata || {}).name);
}

// The objects of a kustomization directory, as kustomize renders them:
// its resources (files, and directories with their own kustomization),
// then its JSON patches applied to the objects that their targets select.
// `used` collects every file read.
function render(dir, used) {
  const file = path.join(dir, 'kustomization.yaml');
  used.add(file);
  const [{ value: kustomization }] = load_documents(file);
  for (const field of Object.keys(kustomization)) {
    if (!kKustomizationFields.has(field)) fail(`${file}: field "${field}" is not rendered here`);
  }
  let objects = [];
  for (const resource of kustomization.resources || []) {
    const where = path.join(dir, resource);
    if (fs.statSync(where).isDirectory()) {
      objects = objects.concat(render(where, used));
    } else {
      used.add(where);
      objects = objects.concat(load_documents(where));
    }
  }
  for (const patch of kustomization.patches || []) {
    const where = path.join(dir, patch.path);
    used.add(where);
    const [{ value: operations }] = load_documents(where);
    if (!Array.isArray(operations)) fail(`${where}: a patch here is a list of JSON patch operations`);
    const selected = objects.filter((object) => selects(patch.target || {}, object.value));
    if (selected.length === 0) fail(`${where}: its target selects no object`);
    for (const object of selected) {
      try {
        object.value = jsonpatch.applyPatch(object.value, operations, true, false).newDocument;
      } catch (error) {
        fail(`${where} on ${name_of(object.value)}: ${error.message.split('\n')[0]}`);
      }
    }
  }
  return objects;
}

// "15s", "1m30s", "500ms" in milliseconds; NaN for any other text.
function duration_ms(text) {
  const units = { ms: 1, s: 1000, m: 60000, h: 3600000 };
  const value = String(text);
  if (!/^(\d+(ms|s|m|h))+$/.test(value)) return NaN;
  return [...value.matchAll(/(\d+)(ms|s|m|h)/g)]
    .reduce((sum, [, count, unit]) => sum + Number(count) * units[unit], 0);
}

function find(objects, kind) {
  const found = objects.filter((object) => object.kind === kind);
  if (found.length !== 1) fail(`${found.length} objects of kind ${kind}, not one`);
  return found[0];
}

// The exporter's --collect.timeout: the DaemonSet's argument, else the
// exporter's default as its --help states it; null when it has no such
// option.
function collect_timeout(args, exporter) {
  const given = args.find((arg) => arg.startsWith('--collect.timeout='));
  if (given !== undefined) return given.split('=')[1];
  const help = execFileSync(exporter, ['--help'], { encoding: 'utf8' });
  if (!help.includes('--collect.timeout')) return null;
  const line = help.match(/--collect\.timeout\s+\S+?=(\S+)/);
  if (line === null) fail('the exporter\'s --help gives no default of --collect.timeout');
  return line[1];
}

// What the objects of one rendering promise each other.
function consistency_faults(objects, alerts, exporter) {
  const faults = [];
  const check = (ok, message) => ok || faults.push(message);
  const daemonset = find(objects, 'DaemonSet');
  const pod = daemonset.spec.template.spec;
  const container = pod.containers[0];
  const port = (container.ports || []).find((p) => p.name === 'metrics');
  check(port !== undefined, 'the container has no port named metrics');
  if (port === undefined) return faults;
  check((container.args || []).includes(`--web.listen-address=:${port.containerPort}`),
    `the exporter does not listen on every address at port ${port.containerPort}`);
  for (const probe of ['livenessProbe', 'readinessProbe']) {
    const get = (container[probe] || {}).httpGet || {};
    check(get.path === '/health' && get.port === 'metrics', `the ${probe} is not GET /health on metrics`);
  }
  // The API server's and the kubelet's rules across fields, which no schema
  // states.
  const security = container.securityContext || {};
  check(!(security.privileged === true && security.allowPrivilegeEscalation === false),
    'a privileged container with allowPrivilegeEscalation false is refused by the API server');
  const user = { ...(pod.securityContext || {}), ...security };
  check(!(user.runAsNonRoot === true && user.runAsUser === 0),
    'runAsNonRoot with runAsUser 0: the kubelet refuses to start the container');
  for (const kind of ['requests', 'limits']) {
    const resources = (container.resources || {})[kind] || {};
    check(resources.cpu !== undefined && resources.memory !== undefined, `the container has no ${kind}`);
  }

  const labels = daemonset.spec.template.metadata.labels;
  check(Object.entries(daemonset.spec.selector.matchLabels).every(([k, v]) => labels[k] === v),
    'the DaemonSet\'s selector does not select its own pods, which the API server refuses');
  const service = find(objects, 'Service');
  check(Object.entries(service.spec.selector).every(([k, v]) => labels[k] === v),
    'the Service does not select the DaemonSet\'s pods');
  check(service.spec.ports.some((p) => p.name === 'metrics' && p.targetPort === 'metrics'),
    'the Service has no port metrics to the named port metrics');

  const monitor = find(objects, 'ServiceMonitor');
  check(Object.entries(monitor.spec.selector.matchLabels).every(([k, v]) => service.metadata.labels[k] === v),
    'the ServiceMonitor does not select the Service');
  const endpoint = monitor.spec.endpoints[0];
  check(endpoint.port === 'metrics', 'the ServiceMonitor does not scrape the port metrics');
  const interval = duration_ms(endpoint.interval);
  const timeout = duration_ms(endpoint.scrapeTimeout);
  check(timeout < interval, `scrapeTimeout ${endpoint.scrapeTimeout} is not below the interval ${endpoint.interval}`);
  const collect = collect_timeout(container.args || [], exporter);
  if (collect === null) {
    console.log('note: the exporter has no --collect.timeout: scrapeTimeout checked against the interval only');
  } else {
    check(timeout > duration_ms(collect), `scrapeTimeout ${endpoint.scrapeTimeout} is not above --collect.timeout ${collect}`);
  }

  const rules = find(objects, 'PrometheusRule');
  check(JSON.stringify(rules.spec.groups) === JSON.stringify(alerts.groups),
    'the PrometheusRule differs from the alerting rules: run deploy/kubernetes/base/make-prometheusrule');
  return faults;
}

function yaml_files(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const where = path.join(dir, entry.name);
    if (entry.isDirectory()) return yaml_files(where);
    return /\.ya?ml$/.test(entry.name) ? [where] : [];
  });
}

// The two model packages must share one @kubernetes-models/base (the one
// that package.json pins): versions that pull two majors of it are no
// pair, and their models would not be the same kind of object.
function check_one_base() {
  const { Model } = require('@kubernetes-models/base');
  for (const [module, kind] of [['kubernetes-models/apps/v1', 'DaemonSet'],
    ['@kubernetes-models/prometheus-operator/monitoring.coreos.com/v1', 'ServiceMonitor']]) {
    const model = require(module)[kind];
    if (!(model.prototype instanceof Model)) fail(`${module} uses another @kubernetes-models/base`);
  }
}

function check_deploy(deploy, alerts_file, exporter) {
  check_one_base();
  const [{ value: alerts }] = load_documents(alerts_file);
  const used = new Set();
  let faults = 0;
  const kustomizations = yaml_files(deploy)
    .filter((file) => path.basename(file) === 'kustomization.yaml')
    .map((file) => path.dirname(file))
    .sort();
  for (const dir of kustomizations) {
    const name = path.relative(deploy, dir) || '.';
    const objects = render(dir, used);
    for (const { file, value } of objects) {
      const found = schema_faults(value);
      faults += found.length;
      for (const fault of found) console.log(`FAIL ${name}: ${name_of(value)} (${path.relative(deploy, file)}): ${fault}`);
      if (found.length === 0) console.log(`ok   ${name}: ${name_of(value)}`);
    }
    const found = consistency_faults(objects.map((object) => object.value), alerts, exporter);
    faults += found.length;
    for (const fault of found) console.log(`FAIL ${name}: ${fault}`);
  }
  for (const file of yaml_files(deploy)) {
    if (!used.has(file)) {
      console.log(`FAIL ${path.relative(deploy, file)} is no resource or patch of any kustomization`);
      ++faults;
    }
  }
  console.log(`${kustomizations.length} kustomizations, ${used.size} files: ${faults} faults`);
  return faults === 0;
}

// The faults of one faulty case of the rejected directory: a manifest file,
// or a kustomization directory (an overlay that breaks what the objects
// promise each other), with the text of its "# expect:" line.
function faults_of_case(where, alerts, exporter) {
  if (!fs.statSync(where).isDirectory()) {
    const file = where;
    const faults = load_documents(file).flatMap(({ value }) => schema_faults(value));
    return { file, faults };
  }
  const file = path.join(where, 'kustomization.yaml');
  const objects = render(where, new Set()).map((object) => object.value);
  const faults = objects.flatMap(schema_faults).concat(consistency_faults(objects, alerts, exporter));
  return { file, faults };
}

function check_rejected(dir, alerts_file, exporter) {
  const [{ value: alerts }] = load_documents(alerts_file);
  let accepted = 0;
  const cases = fs.readdirSync(dir).sort().map((name) => path.join(dir, name));
  for (const where of cases) {
    const { file, faults } = faults_of_case(where, alerts, exporter);
    const expected = fs.readFileSync(file, 'utf8').match(/^# expect: (.*)$/m);
    const hit = expected !== null && faults.some((fault) => fault.includes(expected[1]));
    if (hit) {
      console.log(`rejected ${path.basename(where)}: ${faults.join('; ')}`);
    } else {
      ++accepted;
      console.log(`FAIL ${path.basename(where)}: ${faults.length ? 'refused for another reason: ' + faults.join('; ') : 'accepted'}`);
    }
  }
  console.log(`${cases.length - accepted} of ${cases.length} faulty manifests rejected`);
  return accepted === 0 && cases.length > 0;
}

function exporter_containers(deploy) {
  const containers = {};
  for (const file of yaml_files(deploy).filter((f) => path.basename(f) === 'kustomization.yaml')) {
    const dir = path.dirname(file);
    const daemonset = find(render(dir, new Set()).map((object) => object.value), 'DaemonSet');
    containers[path.relative(deploy, dir) || '.'] = daemonset.spec.template.spec.containers[0];
  }
  return containers;
}

function main(argv) {
  try {
    if (argv[0] === 'deploy' && argv.length === 4) return check_deploy(argv[1], argv[2], argv[3]) ? 0 : 1;
    if (argv[0] === 'rejected' && argv.length === 4) return check_rejected(argv[1], argv[2], argv[3]) ? 0 : 1;
    if (argv[0] === 'containers' && argv.length === 2) {
      process.stdout.write(JSON.stringify(exporter_containers(argv[1])) + '\n');
      return 0;
    }
    if (argv[0] === 'render' && argv.length === 2) {
      for (const { value } of render(argv[1], new Set())) process.stdout.write(`---\n${YAML.stringify(value)}`);
      return 0;
    }
    console.error('usage: check_manifests.js deploy DEPLOY_DIR ALERTS_FILE EXPORTER | rejected DIR ALERTS_FILE EXPORTER | render DIR | containers DEPLOY_DIR');
    return 2;
  } catch (error) {
    if (!(error instanceof CheckError)) throw error;
    console.log(`FAIL ${error.message}`);
    return 1;
  }
}

process.exitCode = main(process.argv.slice(2));
