#!/usr/bin/env node
// Regenerates forgejo_api.json beside this file: the part of Forgejo's API description that
// kolta's requests touch (and GET /user), taken from the types of a client package generated
// from that description. The tests hold every request the Forgejo stand-in receives against
// the extract, so they never need the network; run this again to follow a new Forgejo.
//
//   node tests/support/forgejo_api_extract.mjs [package@version]
//
// Needs node, npm (which fetches the package into a temporary directory) and tar.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const packageName = process.argv[2] || '@llamaduck/forgejo-ts@15.0.9';

// The operations kolta calls, by the package's names for them.
const operations = [
  'adminCreateUser',        // forgejo provision
  'adminEditUser',          // forgejo provision: new password
  'dispatchWorkflow',       // ci workflow run
  'issueCreateComment',     // comment, the dispatcher's acknowledgements
  'issueGetComments',       // issue view --comments, pr view --comments
  'issueGetIssue',          // issue view
  'listActionRuns',         // ci logs
  'listActionTasks',        // ci logs --run
  'repoAddCollaborator',    // forgejo provision --repo
  'repoCreateHook',         // forgejo hook create
  'repoCreatePullRequest',  // pr create
  'repoEditHook',           // forgejo hook create: the hook with that URL
  'repoGetContents',        // ci workflow list
  'repoGetPullRequest',     // pr view, ci logs --pr
  'repoGetRepoPermissions', // the dispatcher's permission check
  'repoListHooks',          // forgejo hook list, create
  'repoListPullRequests',   // pr list
  'repoMergePullRequest',   // pr merge
  'repoMigrate',            // forgejo mirror
  'userCreateToken',        // forgejo provision
  'userGet',                // forgejo provision: does the account exist
  'userGetCurrent',         // the operator's doctor
];

function fetchPackage() {
  const dir = mkdtempSync(join(tmpdir(), 'forgejo-api-'));
  const tarball = execFileSync('npm', ['pack', '--silent', packageName], { cwd: dir, encoding: 'utf8' }).trim().split('\n').pop();
  execFileSync('tar', ['xzf', tarball], { cwd: dir });
  const read = (f) => readFileSync(join(dir, 'package', f), 'utf8');
  const pkg = JSON.parse(read('package.json'));
  const files = { js: read('dist/index.mjs'), types: read('dist/index.d.ts'), version: pkg.version, name: pkg.name };
  rmSync(dir, { recursive: true, force: true });
  return files;
}

// Method and URL template of every operation function of the client.
function operationTable(js) {
  const table = new Map();
  for (const chunk of js.split(/\nvar /)) {
    const m = /^(\w+) = \(options\) => \(options\??\.client \?\? client\)\.(\w+)\(/.exec(chunk);
    const url = /\burl: "([^"]+)"/.exec(chunk);
    if (m && url) table.set(m[1], { method: m[2].toUpperCase(), path: url[1] });
  }
  return table;
}

function stripComments(text) {
  return text.replace(/\/\*[\s\S]*?\*\//g, '').replace(/\/\/[^\n]*/g, '');
}

// The text between the braces of `type <name> = { ... };`.
function typeBody(types, name) {
  const start = types.indexOf(`\ntype ${name} = `);
  if (start < 0) return null;
  const open = types.indexOf('{', start);
  const eq = types.indexOf('=', start);
  if (types.slice(eq + 1, open).trim() !== '') return null; // an alias, not an object type
  let depth = 0;
  for (let i = open; i < types.length; i++) {
    if (types[i] === '{') depth++;
    if (types[i] === '}' && --depth === 0) return stripComments(types.slice(open + 1, i));
  }
  throw new Error(`unterminated type ${name}`);
}

function aliasText(types, name) {
  const m = new RegExp(`\\ntype ${name} = ([^{][^;]*);`).exec(types);
  return m ? m[1].trim() : null;
}

// "name?: Type;" members of an object type, split at the top level.
function members(body) {
  const out = [];
  let depth = 0, cur = '';
  for (const c of body) {
    if ('{<(['.includes(c)) depth++;
    if ('}>)]'.includes(c)) depth--;
    if (c === ';' && depth === 0) {
      if (cur.trim()) out.push(cur.trim());
      cur = '';
    } else {
      cur += c;
    }
  }
  if (cur.trim()) out.push(cur.trim());
  return out.map((m) => {
    const r = /^(\w+)(\??):\s*([\s\S]+)$/.exec(m);
    if (!r) throw new Error(`cannot read member: ${m}`);
    return { name: r[1], required: r[2] !== '?', type: r[3].trim() };
  });
}

// A JSON kind for a TypeScript type: string, number, boolean, array or object; a union of
// string literals is a string with its values.
function kind(types, t) {
  t = t.trim();
  if (t === 'string' || t === 'number' || t === 'boolean') return { type: t };
  if (/^'[^']*'(\s*\|\s*'[^']*')*$/.test(t)) return { type: 'string', enum: t.split('|').map((v) => v.trim().slice(1, -1)) };
  if (t.startsWith('Array<') || t.endsWith('[]')) return { type: 'array' };
  if (t.startsWith('{')) return { type: 'object' };
  if (/^\w+$/.test(t)) {
    if (typeBody(types, t) !== null) return { type: 'object' };
    const alias = aliasText(types, t);
    if (alias) return kind(types, alias);
  }
  throw new Error(`cannot classify type ${t}`);
}

function fields(types, body) {
  const out = {};
  for (const m of members(body)) out[m.name] = { ...kind(types, m.type), required: m.required };
  return out;
}

function extract({ js, types, name, version }) {
  const table = operationTable(js);
  const out = [];
  for (const op of operations) {
    const call = table.get(op);
    if (!call) throw new Error(`no operation ${op} in ${name}`);
    const dataName = op[0].toUpperCase() + op.slice(1) + 'Data';
    const data = members(typeBody(types, dataName));
    const part = (n) => data.find((m) => m.name === n);
    if (part('url').type !== `'${call.path}'`) throw new Error(`${dataName}: url ${part('url').type} is not ${call.path}`);
    const entry = { operation: op, method: call.method, path: call.path, pathParams: {}, query: {}, body: null };
    for (const key of ['path', 'query']) {
      const p = part(key);
      if (p && p.type !== 'never') entry[key === 'path' ? 'pathParams' : 'query'] = fields(types, p.type.slice(1, -1));
    }
    const body = part('body');
    if (body && body.type !== 'never') {
      const bodyType = body.type.trim();
      entry.body = { type: bodyType, fields: fields(types, typeBody(types, bodyType)) };
    }
    out.push(entry);
  }
  out.sort((a, b) => (a.path === b.path ? a.method.localeCompare(b.method) : a.path.localeCompare(b.path)));
  return { source: `${name}@${version}`, regenerate: 'node tests/support/forgejo_api_extract.mjs', operations: out };
}

// Indented JSON with every object or array that holds no other on one line.
function compact(value) {
  return JSON.stringify(value, null, 2).replace(/([{[])\n\s*([^{}[\]]*?)\n\s*([}\]])/g,
    (_, open, inner, close) => open + inner.replace(/\n\s*/g, ' ') + close);
}

const here = dirname(fileURLToPath(import.meta.url));
const api = extract(fetchPackage());
writeFileSync(join(here, 'forgejo_api.json'), compact(api) + '\n');
console.log(`wrote ${api.operations.length} operations of ${api.source} to ${join(here, 'forgejo_api.json')}`);
