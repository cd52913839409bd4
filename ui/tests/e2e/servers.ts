import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http'
import { readFile } from 'node:fs/promises'
import { extname, join, normalize, sep } from 'node:path'
import type { AddressInfo } from 'node:net'

const CONTENT_TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
}

function listen(server: Server): Promise<number> {
  return new Promise((resolve, reject) => {
    server.once('error', reject)
    server.listen(0, '127.0.0.1', () => resolve((server.address() as AddressInfo).port))
  })
}

/**
 * Serves a built page like the desktop shell does: the path itself, else
 * index.html for every unknown path.
 */
export async function startStaticServer(root: string): Promise<{ url: string; close(): Promise<void> }> {
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname)
    const candidate = normalize(join(root, path))
    let file = candidate.startsWith(root + sep) && extname(candidate) ? candidate : join(root, 'index.html')
    let body: Buffer
    try {
      body = await readFile(file)
    } catch {
      file = join(root, 'index.html')
      body = await readFile(file)
    }
    res.writeHead(200, { 'Content-Type': CONTENT_TYPES[extname(file)] ?? 'application/octet-stream' })
    res.end(body)
  })
  const port = await listen(server)
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((r) => server.close(() => r())) }
}

export interface VersionAnswer {
  status: number
  body: string
}

/**
 * Loopback stand-in for the maker's version service. GET /api/versions.php
 * answers with the current scripted answer (CORS open, as the page fetches it
 * cross-origin); PUT /__answer replaces that answer; GET /__requests tells how
 * many version requests arrived.
 */
export async function startVersionService(): Promise<{ url: string; controlUrl: string; close(): Promise<void> }> {
  let answer: VersionAnswer = { status: 200, body: JSON.stringify({ access: { version: '2.2.0', url: '' } }) }
  let requests = 0
  const readBody = (req: IncomingMessage) =>
    new Promise<string>((resolve) => {
      let data = ''
      req.on('data', (c) => (data += c))
      req.on('end', () => resolve(data))
    })
  const server = createServer(async (req: IncomingMessage, res: ServerResponse) => {
    const path = new URL(req.url ?? '/', 'http://x').pathname
    if (path === '/api/versions.php' && req.method === 'GET') {
      requests++
      res.writeHead(answer.status, { 'Content-Type': 'application/json', 'Access-Control-Allow-Origin': '*' })
      res.end(answer.body)
    } else if (path === '/__answer' && req.method === 'PUT') {
      answer = JSON.parse(await readBody(req)) as VersionAnswer
      requests = 0
      res.writeHead(204).end()
    } else if (path === '/__requests') {
      res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify({ requests }))
    } else {
      res.writeHead(404, { 'Access-Control-Allow-Origin': '*' }).end()
    }
  })
  const port = await listen(server)
  const base = `http://127.0.0.1:${port}`
  return {
    url: `${base}/api/versions.php`,
    controlUrl: base,
    close: () => new Promise((r) => server.close(() => r())),
  }
}
