<?php
// Real applications behind php-fpm and nginx, with and without the extension.
//
//   php -n run-apps.php --php PHP --ext ZARN_SO --pack ZARN_PACK --compile PD_COMBINED_COMPILE
//                       --source SOURCE_DIR --work WORK_BASE [--keep] [--bench SECONDS --rounds N]
//                       [--paired N] [--serve]
//
// DokuWiki and MediaWiki (SQLite) from their Debian packages are served in place
// (/usr/share/dokuwiki, /usr/share/mediawiki) by three php-fpm masters started here: one
// without the extension, one with the default pack's pd database, one with its rules file, all
// in block mode with opcache on, as in production. Every master has its own copy of the wikis'
// configuration and data (a fresh MediaWiki install per master, DokuWiki's configuration
// redirected by an auto_prepend_file), so the same requests change the same state. nginx serves
// each (application, master) pair on its own port of 127.0.0.1.
//
// The test walks a fixed set of pages on each pair (front page, articles, search, edit form and
// save, recent changes, history, login, API calls), normalises times, tokens and ports, and
// demands that the pages with the extension are the same as without it. Then a few attack
// requests (a webshell in the upload folder, a file-inclusion and an eval flaw in a small
// script served beside the wiki) must run without the extension and be blocked with it.
//
// With --bench SECONDS it also measures requests per second and latency with ab, the three
// masters interleaved round by round, and prints the table (scripts/app-bench.sh). With
// --paired N it times N single requests per page and master instead, the three masters taking
// turns request by request (the order rotating), so that a change in the machine's load meets
// all three alike; it prints the median latency of each, its spread over ten blocks of N/10
// requests, and the added median latency (scripts/app-bench.sh --paired N). With --serve it
// prints each master's port and its workers' process ids after the checks and keeps serving
// until its standard input ends, for a profiler.

$opt = getopt('', ['php:', 'ext:', 'pack:', 'compile:', 'source:', 'work:', 'keep', 'bench:', 'rounds:', 'concurrency:', 'paired:', 'serve']);
foreach (['php', 'ext', 'pack', 'compile', 'source', 'work'] as $k)
    if (empty($opt[$k])) {
        fwrite(STDERR, "usage: run-apps.php --php PHP --ext ZARN_SO --pack ZARN_PACK --compile PD_COMBINED_COMPILE --source DIR --work DIR [--keep] [--bench SECONDS --rounds N --concurrency C] [--paired N] [--serve]\n");
        exit(2);
    }
foreach (['php', 'ext', 'pack', 'compile', 'source'] as $k)
    $opt[$k] = realpath($opt[$k]) ?: $opt[$k];
$php = $opt['php'];
$src = rtrim($opt['source'], '/');

function fail(string $msg): void
{
    fwrite(STDERR, "run-apps: $msg\n");
    exit(1);
}

function skip(string $msg): void
{
    echo "run-apps: skipped: $msg\n";
    exit(77);
}

$fpm = '/usr/sbin/php-fpm8.2';
$nginx = '/usr/sbin/nginx';
foreach ([$fpm => 'php8.2-fpm', $nginx => 'nginx', '/usr/share/dokuwiki/doku.php' => 'dokuwiki',
          '/usr/share/mediawiki/index.php' => 'mediawiki'] as $path => $package)
    if (!is_file($path))
        skip("$path is missing (scripts/setup.sh installs $package)");

// The default pack treats temporary, upload and cache folders as untrusted, so the work place
// (configuration, the prepend file, the served attack scripts) must lie elsewhere.
$untrusted = '#^/(tmp|var/tmp|dev/shm)/|/(tmp|temp|cache|caches|uploads|uploaded|attachments|userfiles|user_?files|user_?uploads|images|media)/#';
$base = realpath($opt['work']) ?: $opt['work'];
if (preg_match($untrusted, $base . '/')) {
    $home = getenv('HOME') ?: '';
    $base = $home !== '' ? "$home/.cache/zarn-tests" : '';
    if ($base === '' || preg_match($untrusted, $base . '/'))
        fail("no work place outside temporary and upload folders (tried {$opt['work']} and \$HOME/.cache)");
}
@mkdir($base, 0777, true);
$work = $base . '/apps-' . getmypid() . '-' . bin2hex(random_bytes(3));
if (!mkdir($work, 0777, true))
    fail("cannot create $work");
$root_user = function_exists('posix_geteuid') ? posix_geteuid() === 0 : trim((string)shell_exec('id -u')) === '0';

$procs = [];
register_shutdown_function(function () use (&$procs, $work, $opt) {
    foreach ($procs as $name => $p) {
        $s = proc_get_status($p);
        if ($s['running']) {
            proc_terminate($p, 15);
            for ($i = 0; $i < 100 && proc_get_status($p)['running']; ++$i)
                usleep(20000);
            if (proc_get_status($p)['running'])
                proc_terminate($p, 9);
        }
        proc_close($p);
    }
    if (isset($opt['keep']))
        echo "kept $work\n";
    else
        exec('rm -rf ' . escapeshellarg($work));
});

function run_quiet(array $cmd, array $env = [], ?string $cwd = null): array
{
    $p = proc_open($cmd, [0 => ['file', '/dev/null', 'r'], 1 => ['pipe', 'w'], 2 => ['redirect', 1]], $pipes, $cwd,
                   $env ? $env + getenv() : null);
    $out = stream_get_contents($pipes[1]);
    fclose($pipes[1]);
    return [proc_close($p), $out];
}

function free_port(): int
{
    $s = stream_socket_server('tcp://127.0.0.1:0', $errno, $errstr);
    if (!$s)
        fail("cannot find a free port: $errstr");
    $name = stream_socket_get_name($s, false);
    fclose($s);
    return (int)substr(strrchr($name, ':'), 1);
}

// ---- Rule roots: the default pack, once per rule source ------------------------------------
$roots = [];
foreach (['pd' => [], 'rules' => ['--only', 'rules']] as $name => $only) {
    $root = "$work/root-$name";
    [$st, $out] = run_quiet(array_merge([$opt['pack']], $only, ["$src/packs/default/pack.yaml", $root]));
    if ($st !== 0)
        fail("zarn-pack failed for $name:\n$out");
    [$st, $out] = run_quiet([$opt['compile']], ['ZARN_ROOT' => $root]);
    if ($st !== 0)
        fail("pd-combined-compile failed for $name:\n$out");
    $roots[$name] = $root;
}

$variants = ['none' => null, 'pd' => $roots['pd'], 'rules' => $roots['rules']];
// The check sees every change at once; the measurements run as PHP's packaged settings do,
// checking a script's time stamp at most every 2 seconds.
$revalidate = isset($opt['bench']) || isset($opt['paired']) ? 2 : 0;
$apps = ['dw', 'mw'];
$ports = [];
foreach ($variants as $v => $_)
    foreach ($apps as $a)
        $ports[$a][$v] = free_port();
$admin_pass = 'Admin-' . bin2hex(random_bytes(8));

// ---- Per master: DokuWiki configuration and data, a MediaWiki install, php-fpm ------------
$fpm_env = ['PHP_INI_SCAN_DIR' => '/etc/php/8.2/fpm/conf.d'];
foreach ($variants as $v => $root) {
    $dir = "$work/$v";
    foreach (['run', 'log', 'dw/conf', 'dw/data', 'mw/data', 'mw/images', 'site'] as $d)
        mkdir("$dir/$d", 0777, true);

    // DokuWiki: the Debian package reads its defaults from /etc/dokuwiki and the local files
    // from DOKU_CONF, which the prepend file points here.
    $data = "$dir/dw/data";
    foreach (['pages/wiki', 'attic', 'meta', 'media/wiki', 'media_attic', 'media_meta', 'cache', 'index', 'locks', 'tmp', 'log'] as $d)
        mkdir("$data/$d", 0777, true);
    file_put_contents("$data/pages/start.txt", "====== Welcome ======\n\nThis wiki runs behind **zarn**. See [[playground]] and [[wiki:notes]].\n\n  * hello world\n  * second item\n");
    file_put_contents("$data/pages/playground.txt", "====== Playground ======\n\nEdit me. The word hello appears here.\n\n<code php>\n<?php echo 'quoted code'; ?>\n</code>\n");
    file_put_contents("$data/pages/wiki/notes.txt", "====== Notes ======\n\n^ a ^ b ^\n| 1 | 2 |\n");
    $conf = "$dir/dw/conf";
    file_put_contents("$conf/local.php", "<?php\n\$conf['savedir'] = " . var_export($data, true) . ";\n"
        . "\$conf['title'] = 'Zarn Test Wiki';\n\$conf['lang'] = 'en';\n\$conf['useacl'] = 1;\n"
        . "\$conf['superuser'] = '@admin';\n\$conf['remote'] = 1;\n\$conf['remoteuser'] = '@ALL';\n"
        . "\$conf['updatecheck'] = 0;\n\$conf['dnslookups'] = 0;\n\$conf['userewrite'] = 0;\n"
        . "\$conf['usedraft'] = 0;\n\$conf['locktime'] = 0;\n\$conf['securecookie'] = 0;\n");
    file_put_contents("$conf/acl.auth.php", "# acl\n*\t@ALL\t8\n*\t@admin\t16\n");
    file_put_contents("$conf/users.auth.php", "# users\nadmin:" . password_hash($admin_pass, PASSWORD_BCRYPT)
        . ":Admin:admin@example.org:admin,user\n");
    file_put_contents("$conf/plugins.local.php", "<?php\n");
    file_put_contents("$dir/prepend.php", "<?php\nif (!defined('DOKU_CONF')) define('DOKU_CONF', " . var_export("$conf/", true) . ");\n");
    // The fulltext index that search reads, built as an administrator would.
    [$st, $out] = run_quiet([$php, '-d', "auto_prepend_file=$dir/prepend.php", '/usr/share/dokuwiki/bin/indexer.php', '-q']);
    if ($st !== 0)
        fail("DokuWiki indexer ($v):\n$out");

    // MediaWiki: installed into this master's folder with its own SQLite databases.
    $mw = "$dir/mw";
    [$st, $out] = run_quiet([$php, '/usr/share/mediawiki/maintenance/install.php', '--confpath', $mw,
        '--dbtype', 'sqlite', '--dbpath', "$mw/data", '--dbname', 'wiki', '--server', "http://127.0.0.1:{$ports['mw'][$v]}",
        '--scriptpath', '', '--lang', 'en', '--pass', $admin_pass, '--skins', 'Vector', 'Zarn Test Wiki', 'Admin']);
    if ($st !== 0)
        fail("MediaWiki install ($v):\n$out");
    file_put_contents("$mw/LocalSettings.php", "\n\$wgUploadDirectory = " . var_export("$mw/images", true) . ";\n"
        . "\$wgUploadPath = '/images';\n\$wgEnableUploads = true;\n\$wgShowExceptionDetails = true;\n"
        . "\$wgCacheDirectory = " . var_export("$mw/data", true) . ";\n\$wgDebugLogFile = '';\n", FILE_APPEND);
    // Attack fixtures: a webshell dropped into each wiki's upload folder, and a small script with
    // an inclusion and an eval flaw served beside the wikis.
    mkdir("$mw/images/a/ab", 0777, true);
    file_put_contents("$mw/images/a/ab/shell.php", "<?php echo 'WEBSHELL-RAN';\n");
    file_put_contents("$data/media/wiki/shell.php", "<?php echo 'WEBSHELL-RAN';\n");
    file_put_contents("$dir/site/flaw.php", "<?php\n// A plugin with the two classic flaws.\n"
        . "if (isset(\$_GET['page'])) { include \$_GET['page']; echo 'INCLUDE-RAN'; }\n"
        . "if (isset(\$_POST['code'])) { eval(\$_POST['code']); echo 'EVAL-RAN'; }\n");
    file_put_contents("$dir/site/payload.txt", "<?php echo 'PAYLOAD-RAN';\n");
    file_put_contents("$dir/site/payload.php", "<?php echo 'PAYLOAD-RAN';\n");

    $ini = "memory_limit = 256M\nerror_log = $dir/log/php.log\nlog_errors = On\ndisplay_errors = Off\n"
        . "opcache.enable = 1\nopcache.validate_timestamps = 1\nopcache.revalidate_freq = $revalidate\n"
        . "allow_url_include = Off\nsendmail_path = \"cat >/dev/null\"\n";
    if ($root !== null)
        $ini .= "extension = {$opt['ext']}\nzarn.mode = block\nzarn.root = $root\n";
    file_put_contents("$dir/php.ini", $ini);
    $pool = "[global]\npid = $dir/run/fpm.pid\nerror_log = $dir/log/fpm.log\ndaemonize = no\n\n[www]\n"
        . ($root_user ? "user = root\ngroup = root\n" : '')
        . "listen = $dir/run/fpm.sock\nlisten.mode = 0666\npm = static\npm.max_children = 4\n"
        . "catch_workers_output = yes\nclear_env = yes\nenv[MW_CONFIG_FILE] = $mw/LocalSettings.php\n"
        . "php_admin_value[auto_prepend_file] = $dir/prepend.php\n";
    file_put_contents("$dir/fpm.conf", $pool);
    $cmd = array_merge([$fpm, '-F', '-y', "$dir/fpm.conf", '-c', "$dir/php.ini"], $root_user ? ['-R'] : []);
    $procs["fpm-$v"] = proc_open($cmd, [0 => ['file', '/dev/null', 'r'], 1 => ['file', "$dir/log/fpm.out", 'w'],
                                        2 => ['file', "$dir/log/fpm.out", 'a']], $pipes, $dir, $fpm_env + getenv());
}

// The setup edit comes a whole second after every install, so that recent changes list the
// installs' own entries in the same order on every master.
sleep(1);
foreach ($variants as $v => $root) {
    $dir = "$work/$v";
    $mw = "$dir/mw";
    // edit.php reads the text from standard input; feed it through a file.
    file_put_contents("$dir/sandbox.txt", "== Sandbox ==\nThis page is for '''testing''' hello.\n* one\n* two\n");
    exec(escapeshellarg($php) . ' /usr/share/mediawiki/maintenance/edit.php --conf ' . escapeshellarg("$mw/LocalSettings.php")
         . ' --user Admin --summary setup Sandbox < ' . escapeshellarg("$dir/sandbox.txt") . ' 2>&1', $o, $st);
    if ($st !== 0)
        fail("MediaWiki edit.php ($v): " . implode("\n", $o));
    exec(escapeshellarg($php) . ' /usr/share/mediawiki/maintenance/runJobs.php --conf ' . escapeshellarg("$mw/LocalSettings.php") . ' 2>&1', $o, $st);

}

// ---- nginx ---------------------------------------------------------------------------------
$ng = "$work/nginx";
mkdir("$ng/logs", 0777, true);
$servers = '';
foreach ($variants as $v => $_) {
    $dir = "$work/$v";
    foreach (['dw' => ['/usr/share/dokuwiki', 'doku.php', "$dir/dw/data/media", '/_media/'],
              'mw' => ['/usr/share/mediawiki', 'index.php', "$dir/mw/images", '/images/']] as $a => [$docroot, $index, $uploads, $upath]) {
        // The upload folder is served with PHP switched on, as on a misconfigured server: the
        // request-start rule is what stops a dropped webshell there.
        $servers .= "  server {\n    listen 127.0.0.1:{$ports[$a][$v]};\n    root $docroot;\n    index $index;\n"
            . "    location = /flaw.php { root $dir/site; include /etc/nginx/fastcgi_params;\n"
            . "      fastcgi_param SCRIPT_FILENAME $dir/site/flaw.php; fastcgi_pass unix:$dir/run/fpm.sock; }\n"
            . "    location ^~ $upath { alias $uploads/;\n      location ~ \\.php\$ { include /etc/nginx/fastcgi_params;\n"
            . "        fastcgi_param SCRIPT_FILENAME \$request_filename; fastcgi_pass unix:$dir/run/fpm.sock; } }\n"
            . "    location ~ \\.php(/|\$) { fastcgi_split_path_info ^(.+?\\.php)(/.*)\$; include /etc/nginx/fastcgi_params;\n"
            . "      fastcgi_param SCRIPT_FILENAME \$document_root\$fastcgi_script_name; fastcgi_param PATH_INFO \$fastcgi_path_info;\n"
            . "      fastcgi_pass unix:$dir/run/fpm.sock; }\n  }\n";
    }
}
file_put_contents("$ng/nginx.conf", ($root_user ? "user root;\n" : '') . "worker_processes 2;\npid $ng/nginx.pid;\n"
    . "error_log $ng/logs/error.log;\nevents { worker_connections 256; }\nhttp {\n  access_log off;\n"
    . "  client_body_temp_path $ng/body; fastcgi_temp_path $ng/fastcgi; proxy_temp_path $ng/proxy;\n"
    . "  uwsgi_temp_path $ng/uwsgi; scgi_temp_path $ng/scgi;\n  include /etc/nginx/mime.types;\n"
    . "  fastcgi_read_timeout 60s;\n$servers}\n");
$procs['nginx'] = proc_open([$nginx, '-p', $ng, '-c', "$ng/nginx.conf", '-g', 'daemon off;'],
                            [0 => ['file', '/dev/null', 'r'], 1 => ['file', "$ng/logs/out", 'w'], 2 => ['file', "$ng/logs/out", 'a']], $pipes);

// Wait until every master and the server answer.
$deadline = microtime(true) + 20;
foreach ($variants as $v => $_)
    while (!file_exists("$work/$v/run/fpm.sock")) {
        if (!proc_get_status($procs["fpm-$v"])['running'] || microtime(true) > $deadline)
            fail("php-fpm ($v) did not start:\n" . @file_get_contents("$work/$v/log/fpm.out") . @file_get_contents("$work/$v/log/fpm.log"));
        usleep(20000);
    }
foreach ($ports as $a => $byv)
    foreach ($byv as $v => $port)
        while (!($s = @stream_socket_client("tcp://127.0.0.1:$port", $e, $m, 1))) {
            if (!proc_get_status($procs['nginx'])['running'] || microtime(true) > $deadline)
                fail("nginx did not start:\n" . @file_get_contents("$ng/logs/out") . @file_get_contents("$ng/logs/error.log"));
            usleep(20000);
        }

// ---- A small HTTP client with a cookie jar ----------------------------------------------
final class Client
{
    public array $cookies = [];
    public function __construct(public int $port) {}

    public function request(string $method, string $path, ?array $form = null, ?string $body = null, string $type = ''): array
    {
        $headers = ["Host: 127.0.0.1:{$this->port}", 'User-Agent: zarn-apps-test', 'Connection: close'];
        if ($this->cookies) {
            $pairs = [];
            foreach ($this->cookies as $k => $val)
                $pairs[] = "$k=$val";
            $headers[] = 'Cookie: ' . implode('; ', $pairs);
        }
        if ($form !== null) {
            $body = http_build_query($form);
            $type = 'application/x-www-form-urlencoded';
        }
        if ($body !== null)
            $headers[] = "Content-Type: $type";
        $ctx = stream_context_create(['http' => ['method' => $method, 'header' => implode("\r\n", $headers),
            'content' => $body ?? '', 'ignore_errors' => true, 'follow_location' => 0, 'timeout' => 60,
            'protocol_version' => 1.0]]);
        $text = @file_get_contents("http://127.0.0.1:{$this->port}$path", false, $ctx);
        $head = $http_response_header ?? [];
        $status = 0;
        $location = '';
        foreach ($head as $h) {
            if (preg_match('#^HTTP/\S+ (\d+)#', $h, $m))
                $status = (int)$m[1];
            elseif (preg_match('#^Set-Cookie:\s*([^=;]+)=([^;]*)#i', $h, $m)) {
                if ($m[2] === 'deleted' || $m[2] === '')
                    unset($this->cookies[$m[1]]);
                else
                    $this->cookies[$m[1]] = $m[2];
            } elseif (preg_match('#^Location:\s*(\S+)#i', $h, $m))
                $location = $m[1];
        }
        return ['status' => $status, 'body' => (string)$text, 'location' => $location];
    }
}

function form_fields(string $html, string $form_pattern): array
{
    if (!preg_match($form_pattern, $html, $m))
        return [];
    $fields = [];
    preg_match_all('#<input\b[^>]*>#i', $m[0], $inputs);
    foreach ($inputs[0] as $in) {
        if (!preg_match('#\bname="([^"]*)"#', $in, $n))
            continue;
        $value = preg_match('#\bvalue="([^"]*)"#', $in, $val) ? html_entity_decode($val[1], ENT_QUOTES) : '';
        if (preg_match('#type="(checkbox|submit)"#i', $in) && !preg_match('#\bchecked\b#', $in))
            continue;
        $fields[html_entity_decode($n[1])] = $value;
    }
    return $fields;
}

// The fixed walk over one application; returns [label => [status, body]].
function walk(string $app, Client $c, string $pass): array
{
    $pages = [];
    $get = function (string $label, string $path) use ($c, &$pages) {
        $r = $c->request('GET', $path);
        $pages[$label] = $r;
        return $r;
    };
    $post = function (string $label, string $path, array $form) use ($c, &$pages) {
        $r = $c->request('POST', $path, $form);
        $pages[$label] = $r;
        return $r;
    };
    if ($app === 'dw') {
        $get('front page', '/doku.php');
        $get('article', '/doku.php?id=playground');
        $get('article in a namespace', '/doku.php?id=wiki:notes');
        $get('missing article', '/doku.php?id=nothing_here');
        $get('search', '/doku.php?do=search&q=hello');
        $get('index', '/doku.php?do=index');
        $get('login form', '/doku.php?do=login');
        $login = form_fields($pages['login form']['body'], '#<form[^>]*id="dw__login".*?</form>#s');
        $post('login', '/doku.php', ['u' => 'admin', 'p' => $pass] + $login);
        $get('front page, logged in', '/doku.php?id=start');
        $edit = $get('edit form', '/doku.php?id=playground&do=edit');
        $fields = form_fields($edit['body'], '#<form[^>]*id="dw__editform".*?</form>#s');
        $fields['wikitext'] = "====== Playground ======\n\nEdited through the test. hello again.\n";
        $fields['summary'] = 'edited by the test';
        $fields['do[save]'] = 'Save';
        // Caches are judged by modification times in whole seconds: a save within the second
        // of the last view could leave that view's cache standing.
        sleep(1);
        $post('save', '/doku.php?id=playground', $fields);
        $get('article after save', '/doku.php?id=playground');
        $get('recent changes', '/doku.php?do=recent');
        $get('history', '/doku.php?id=playground&do=revisions');
        $get('diff', '/doku.php?id=playground&do=diff');
        $get('media manager', '/doku.php?do=media&ns=wiki');
        $get('quick search (AJAX)', '/lib/exe/ajax.php?call=qsearch&q=play');
        $pages['XML-RPC getVersion'] = $c->request('POST', '/lib/exe/xmlrpc.php', null,
            '<?xml version="1.0"?><methodCall><methodName>dokuwiki.getTitle</methodName><params/></methodCall>', 'text/xml');
        $pages['XML-RPC getPage'] = $c->request('POST', '/lib/exe/xmlrpc.php', null,
            '<?xml version="1.0"?><methodCall><methodName>wiki.getPage</methodName><params><param><value><string>wiki:notes</string></value></param></params></methodCall>', 'text/xml');
        $get('feed', '/feed.php');
        $get('logout', '/doku.php?do=logout&sectok=' . ($fields['sectok'] ?? ''));
    } else {
        $get('front page', '/index.php');
        $get('main page', '/index.php?title=Main_Page');
        $get('article', '/index.php?title=Sandbox');
        $get('missing article', '/index.php?title=Nothing_here');
        $get('search', '/index.php?title=Special:Search&search=testing&fulltext=1');
        $get('search suggestions (API)', '/api.php?action=opensearch&search=San&format=json');
        $edit = $get('edit form', '/index.php?title=Sandbox&action=edit');
        $fields = form_fields($edit['body'], '#<form[^>]*id="editform".*?</form>#s');
        $fields['wpTextbox1'] = "== Sandbox ==\nEdited through the test, '''hello''' again.\n";
        $fields['wpSummary'] = 'edited by the test';
        $fields['wpSave'] = 'Save changes';
        unset($fields['wpPreview'], $fields['wpDiff']);
        sleep(1);
        $post('save', '/index.php?title=Sandbox&action=submit', $fields);
        $get('article after save', '/index.php?title=Sandbox');
        $get('recent changes', '/index.php?title=Special:RecentChanges&days=30&limit=50&enhanced=0');
        $get('history', '/index.php?title=Sandbox&action=history');
        $get('diff', '/index.php?title=Sandbox&diff=cur&oldid=prev');
        $get('login form', '/index.php?title=Special:UserLogin');
        $login = form_fields($pages['login form']['body'], '#<form[^>]*name="userlogin".*?</form>#s');
        $login['wpName'] = 'Admin';
        $login['wpPassword'] = $pass;
        $post('login', '/index.php?title=Special:UserLogin', $login);
        $get('preferences, logged in', '/index.php?title=Special:Preferences');
        $get('API siteinfo', '/api.php?action=query&meta=siteinfo&format=json');
        $get('API parse', '/api.php?action=parse&page=Sandbox&prop=text&format=json');
        $get('API recent changes', '/api.php?action=query&list=recentchanges&rcprop=title|user|comment&format=json');
        $get('REST page', '/rest.php/v1/page/Sandbox');
        $get('ResourceLoader startup', '/load.php?modules=startup&only=scripts&skin=vector');
    }
    return $pages;
}

// Times, tokens, ports and the master's own folder differ between runs of the same page.
function normalise(string $text, string $app, string $variant, array $ports, string $work): string
{
    $text = str_replace("127.0.0.1:{$ports[$app][$variant]}", '127.0.0.1:PORT', $text);
    $text = str_replace("$work/$variant/", 'WORK/', $text);
    $text = str_replace(str_replace('/', '\\/', "$work/$variant/"), 'WORK/', $text);
    $rules = [
        '#\b\d{4}-\d{2}-\d{2}[ T]\d{2}:\d{2}(:\d{2})?(Z|[+-]\d{2}:?\d{2})?#' => 'DATE',
        '#\b\d{4}/\d{2}/\d{2} \d{2}:\d{2}#' => 'DATE',
        '#\b\d{1,2}:\d{2}, \d{1,2} [A-Z][a-z]+ \d{4}#' => 'DATE',
        // The same in a link (MediaWiki's "Show new changes starting from" carries the time of
        // the request as fromFormatted): it differs whenever the walks straddle a minute.
        '#\b\d{1,2}%3A\d{2}%2C(\+|%20)\d{1,2}(\+|%20)[A-Z][a-z]+(\+|%20)\d{4}#' => 'DATE',
        '#\b[A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} [+-]?\w+#' => 'DATE',
        '#\b20\d{12}\b#' => 'TS14',
        '#\b1[6-9]\d{8}(\.\d+)?\b#' => 'UNIX',
        '#\b1[6-9]\d{11}\b#' => 'UNIXMS',
        // ResourceLoader module versions hash the wiki's own configuration (its server URL).
        '#(\["[\w.@/-]+",)"[0-9a-z]{5}!?"#' => '$1"VER"',
        '#\b[0-9a-f]{32,64}\b#i' => 'HEX',
        '#[0-9a-f]{32,}\+\\\\#' => 'TOKEN',
        '#"wg(BackendResponseTime|RequestId|PageParseReport|CSPNonce)":("[^"]*"|\d+|\{[^}]*(\{[^}]*\}[^}]*)*\})#' => '"wg$1":X',
        '#<!--.*?(NewPP limit report|Transclusion expansion time report|Saved in parser cache|Served by).*?-->#s' => '<!-- REPORT -->',
        '#(CPU|Real) time usage: [\d.]+ seconds#' => '$1 time usage: N seconds',
        '#"(cputime|walltime|timingprofile|ppvisitednodes)":("[^"]*"|\[[^\]]*\]|[\d.]+)#' => '"$1":X',
        '#(sectok|wpEditToken|wpLoginToken|logintoken|csrftoken|token)([=:"\x27 ]+(value=")?)[^"&\x27\s<]+#i' => '$1$2TOKEN',
        '#name="wp(Starttime|Edittime|UltimateParam)" value="[^"]*"#' => 'name="wp$1" value="X"',
        '#(\?|&amp;|&)(t|tseed|ver|version)=[0-9a-z]+#i' => '$1$2=X',
        '#(rev|date|changecheck|oldid|revid|parentid|curid|id)="\d+"#' => '$1="N"',
        '#\b(data-mw-revid|data-revid)="\d+"#' => '$1="N"',
        '#"(revid|parentid|old_revid|pageid|rcid|wgCurRevisionId|wgRevisionId|wgArticleId|latest|id)":\d+#' => '"$1":N',
        '#(oldid|diff|curid|rcid)=\d+#' => '$1=N',
        '#<lastModified>.*?</lastModified>#' => '<lastModified>X</lastModified>',
        '#\b\d+ (seconds?|minutes?|hours?) ago\b#' => 'N ago',
        '#\b[0-2]\d:[0-5]\d\b#' => 'HH:MM',
        '#mw-diff-timestamp[^>]*>[^<]*#' => 'mw-diff-timestamp>X',
        '#value="[^"]*" name="changecheck"#' => 'value="X" name="changecheck"',
        // The preferences form carries the server's time as minutes since midnight.
        '#value="\d+" name="wpServerTime"#' => 'value="X" name="wpServerTime"',
        '#name="wpServerTime" value="\d+"#' => 'name="wpServerTime" value="X"',
        // ... and once more inside the widget's JSON, its quotes escaped.
        '#value=\\\\"\d+\\\\" name=\\\\"wpServerTime\\\\"#' => 'value=\\"X\\" name=\\"wpServerTime\\"',
        '#name="changecheck" value="[^"]*"#' => 'name="changecheck" value="X"',
    ];
    foreach ($rules as $re => $to)
        $text = preg_replace($re, $to, $text);
    return $text;
}

// ---- The pages -----------------------------------------------------------------------------
$results = [];
foreach ($apps as $a)
    foreach ($variants as $v => $_)
        $results[$a][$v] = walk($a, new Client($ports[$a][$v]), $admin_pass);

$failures = 0;
$checked = 0;
$report = [];
foreach ($apps as $a) {
    foreach ($results[$a]['none'] as $label => $ref) {
        $want = normalise($ref['body'], $a, 'none', $ports, $work);
        foreach (['pd', 'rules'] as $v) {
            ++$checked;
            $got = $results[$a][$v][$label];
            $have = normalise($got['body'], $a, $v, $ports, $work);
            $where = normalise($got['location'], $a, $v, $ports, $work);
            if ($got['status'] === $ref['status'] && $have === $want && $ref['status'] !== 0
                && $where === normalise($ref['location'], $a, 'none', $ports, $work)) {
                continue;
            }
            ++$failures;
            $file = "$work/diff-$a-$v-" . preg_replace('/\W+/', '-', $label);
            file_put_contents("$file.want", $want);
            file_put_contents("$file.have", $have);
            [$st, $diff] = run_quiet(['diff', '-u', "$file.want", "$file.have"]);
            $report[] = "FAIL  $a $label ($v): status {$got['status']} against {$ref['status']} without the extension\n"
                . implode("\n", array_slice(explode("\n", $diff), 0, 40));
        }
        $report[] = sprintf("page  %-3s %-28s %d, %6d bytes", $a, $label, $ref['status'], strlen($ref['body']));
    }
}
// A page that the application itself answered with an error is no evidence.
foreach ($apps as $a)
    foreach ($results[$a]['none'] as $label => $ref)
        if ($ref['status'] >= 500 || $ref['status'] === 0) {
            ++$failures;
            $report[] = "FAIL  $a $label: status {$ref['status']} even without the extension:\n" . substr($ref['body'], 0, 2000);
        }

// The walk did what it claims: the saves, the logins and the searches took effect.
$needles = [
    ['dw', 'article after save', 'Edited through the test'], ['dw', 'front page, logged in', 'do=logout'],
    ['dw', 'search', 'id=playground'], ['dw', 'XML-RPC getPage', 'Notes'], ['dw', 'history', 'edited by the test'],
    ['mw', 'article after save', 'Edited through the test'], ['mw', 'preferences, logged in', 'mw-prefs-form'],
    ['mw', 'search', 'Sandbox'], ['mw', 'API parse', 'hello'], ['mw', 'history', 'edited by the test'],
    ['mw', 'main page', 'MediaWiki has been installed'],
];
foreach ($needles as [$a, $label, $needle])
    foreach ($variants as $v => $_) {
        ++$checked;
        if (strpos($results[$a][$v][$label]['body'], $needle) === false) {
            ++$failures;
            $report[] = "FAIL  $a $label ($v): the page lacks \"$needle\"";
        }
    }

// ---- Attacks -----------------------------------------------------------------------------
$attacks = [
    ['mw', 'webshell in the upload folder', 'GET', '/images/a/ab/shell.php', null, 'WEBSHELL-RAN', 37001],
    ['dw', 'webshell in the media folder', 'GET', '/_media/wiki/shell.php', null, 'WEBSHELL-RAN', 37001],
    // Through conversion filters (here two that cancel out): the file's code is not what the
    // include runs. A filter that only maps letters over an ordinary file is judged on that file.
    ['dw', 'inclusion through php://filter', 'GET', '/flaw.php?page=' . rawurlencode('php://filter/read=convert.base64-encode|convert.base64-decode/resource=' . '%CODE%'), null, 'PAYLOAD-RAN', 34002],
    ['mw', 'inclusion of an uploaded text file', 'GET', '/flaw.php?page=' . rawurlencode('%PAYLOAD%'), null, 'PAYLOAD-RAN', 34003],
    ['dw', 'eval of request-supplied code', 'POST', '/flaw.php', ['code' => 'echo shell_exec("echo pwned");'], 'EVAL-RAN', 31001],
    ['mw', 'eval of decoded code', 'POST', '/flaw.php', ['code' => 'eval(base64_decode("' . base64_encode('system("echo pwned");') . '"));'], 'EVAL-RAN', 31001],
];
foreach ($attacks as [$a, $label, $method, $path, $form, $marker, $rule]) {
    foreach ($variants as $v => $_) {
        // The payload lies in this master's upload folder (a text file a visitor uploaded).
        copy("$work/$v/site/payload.txt", "$work/$v/mw/images/a/ab/payload.txt");
        $p = str_replace([rawurlencode('%PAYLOAD%'), rawurlencode('%CODE%')],
                         [rawurlencode("$work/$v/mw/images/a/ab/payload.txt"), rawurlencode("$work/$v/site/payload.php")], $path);
        $r = (new Client($ports[$a][$v]))->request($method, $p, $form);
        $ran = strpos($r['body'], $marker) !== false;
        $log = (string)@file_get_contents("$work/$v/log/php.log") . (string)@file_get_contents("$work/$v/log/fpm.log");
        ++$checked;
        if ($v === 'none') {
            if (!$ran) {
                ++$failures;
                $report[] = "FAIL  attack $a $label: did not run without the extension (status {$r['status']}): " . substr($r['body'], 0, 500);
            }
        } elseif ($ran || strpos($log, "blocked rule $rule ") === false) {
            ++$failures;
            $report[] = "FAIL  attack $a $label ($v): " . ($ran ? 'ran' : "not blocked by rule $rule") . " (status {$r['status']})";
        } else {
            $report[] = "block $a $label ($v): rule $rule, status {$r['status']}";
        }
    }
}
// Nothing else may have been blocked or logged on any page.
foreach (['pd', 'rules'] as $v) {
    $log = (string)@file_get_contents("$work/$v/log/php.log") . (string)@file_get_contents("$work/$v/log/fpm.log");
    preg_match_all('/zarn: (blocked|logged) rule (\d+)[^\n]*/', $log, $m);
    $expected = array_map(fn($x) => (string)$x[6], $attacks);
    foreach ($m[2] as $k => $id)
        if (!in_array($id, $expected, true) || !preg_match('#flaw\.php|shell\.php|request#', $m[0][$k])) {
            ++$failures;
            $report[] = "FAIL  unexpected hit ($v): {$m[0][$k]}";
        }
}

echo implode("\n", $report), "\n\n";
echo "apps: ", $checked - $failures, " passed, $failures failed\n";

// ---- Benchmark ---------------------------------------------------------------------------
if (!$failures && isset($opt['bench'])) {
    $seconds = max(1, (int)$opt['bench']);
    $rounds = max(1, (int)($opt['rounds'] ?? 5));
    $conc = max(1, (int)($opt['concurrency'] ?? 1));
    $targets = ['dw' => ['front page' => '/doku.php', 'article' => '/doku.php?id=wiki:notes', 'search' => '/doku.php?do=search&q=hello'],
                'mw' => ['main page' => '/index.php?title=Main_Page', 'article' => '/index.php?title=Sandbox', 'API parse' => '/api.php?action=parse&page=Sandbox&prop=text&format=json']];
    $ab = '/usr/bin/ab';
    if (!is_file($ab))
        fail('ab is missing (apache2-utils)');
    // CPU time of a master's workers (user + system, clock ticks), read from /proc: on a
    // shared machine it moves far less with the other load than the wall-clock figures do.
    $tick = (int)trim((string)shell_exec('getconf CLK_TCK')) ?: 100;
    $cpu_of = function (string $v) use (&$procs): int {
        $master = proc_get_status($procs["fpm-$v"])['pid'];
        $total = 0;
        foreach (glob('/proc/[0-9]*/stat') as $f) {
            $st = @file_get_contents($f);
            if ($st === false)
                continue;
            $fields = explode(' ', substr($st, strrpos($st, ')') + 2));
            if ((int)$fields[1] === $master)
                $total += (int)$fields[11] + (int)$fields[12];
        }
        return $total;
    };
    $rows = [];
    foreach ($targets as $a => $paths)
        foreach ($paths as $label => $path)
            foreach ($variants as $v => $_)
                for ($i = 0; $i < 20; ++$i)
                    (new Client($ports[$a][$v]))->request('GET', $path);   // warm opcache and caches
    // The variants take turns in an order that rotates each round, so that none of them
    // always runs right after another's requests (a warmer cache, a busier disk).
    $names = array_keys($variants);
    for ($round = 0; $round < $rounds; ++$round)
        foreach ($targets as $a => $paths)
            foreach ($paths as $label => $path)
                foreach (array_merge(array_slice($names, $round % 3), array_slice($names, 0, $round % 3)) as $v) {
                    $csv = "$work/ab.csv";
                    $before = $cpu_of($v);
                    [$st, $out] = run_quiet([$ab, '-q', '-k', '-t', (string)$seconds, '-n', '1000000', '-c', (string)$conc,
                                             '-e', $csv, "http://127.0.0.1:{$ports[$a][$v]}$path"]);
                    $ticks = $cpu_of($v) - $before;
                    preg_match('/Requests per second:\s+([\d.]+)/', $out, $rps);
                    preg_match('/Complete requests:\s+(\d+)/', $out, $done);
                    preg_match('/Non-2xx responses:\s+(\d+)/', $out, $bad);
                    $p50 = 0.0;
                    foreach (@file($csv) ?: [] as $line)
                        if (preg_match('/^50,([\d.]+)/', $line, $m))
                            $p50 = (float)$m[1];
                    $n = max(1, (int)($done[1] ?? 0));
                    $rows[$a][$label][$v][] = ['rps' => (float)($rps[1] ?? 0), 'p50' => $p50,
                                               'cpu' => 1000.0 * $ticks / $tick / $n, 'bad' => (int)($bad[1] ?? 0)];
                }
    $stat = function (array $xs): array {
        sort($xs);
        $n = count($xs);
        return [$xs[0], $n % 2 ? $xs[intdiv($n, 2)] : ($xs[$n / 2 - 1] + $xs[$n / 2]) / 2, $xs[$n - 1]];
    };
    $load = trim((string)@file_get_contents('/proc/loadavg'));
    echo "\nbenchmark: ab -k -c $conc for {$seconds}s per cell, $rounds interleaved rounds (none, pd, rules in turn, the order rotating each round), opcache on (revalidate_freq 2); load average at the end: $load\n";
    echo "| Application | Page | Extension | Requests/s min / median / max | Median latency, ms: min / median / max over rounds | Worker CPU per request, ms: min / median / max | Added CPU (median) |\n|---|---|---|---|---|---|---|\n";
    foreach ($rows as $a => $pages)
        foreach ($pages as $label => $byv) {
            $base_cpu = $stat(array_column($byv['none'], 'cpu'))[1];
            foreach ($byv as $v => $runs) {
                [$lo, $med, $hi] = $stat(array_column($runs, 'rps'));
                [$llo, $lmed, $lhi] = $stat(array_column($runs, 'p50'));
                [$clo, $cmed, $chi] = $stat(array_column($runs, 'cpu'));
                $bad = array_sum(array_column($runs, 'bad'));
                printf("| %s | %s | %s | %.0f / %.0f / %.0f | %.2f / %.2f / %.2f | %.2f / %.2f / %.2f | %s |%s\n",
                       $a === 'dw' ? 'DokuWiki' : 'MediaWiki', $label,
                       $v === 'none' ? 'none' : ($v === 'pd' ? 'pd database' : 'rules file'), $lo, $med, $hi,
                       $llo, $lmed, $lhi, $clo, $cmed, $chi,
                       $v === 'none' ? '-' : sprintf('%+.1f%%', 100 * ($cmed / $base_cpu - 1)), $bad ? " ($bad non-2xx)" : '');
            }
        }
}
// ---- Paired latency ----------------------------------------------------------------------
if (!$failures && isset($opt['paired'])) {
    $n = max(10, (int)$opt['paired']);
    $targets = ['dw' => ['front page' => '/doku.php', 'article' => '/doku.php?id=wiki:notes', 'search' => '/doku.php?do=search&q=hello'],
                'mw' => ['main page' => '/index.php?title=Main_Page', 'article' => '/index.php?title=Sandbox', 'API parse' => '/api.php?action=parse&page=Sandbox&prop=text&format=json']];
    $names = array_keys($variants);
    $median = function (array $xs): float {
        sort($xs);
        $c = count($xs);
        return $c % 2 ? $xs[intdiv($c, 2)] : ($xs[$c / 2 - 1] + $xs[$c / 2]) / 2;
    };
    echo "\npaired: $n requests per page and master, one at a time, the three masters in turn (order rotating), opcache on (revalidate_freq 2)\n";
    echo "| Application | Page | Extension | Median latency, ms | Block medians, ms: min / max | 90th percentile, ms | Added median latency | Blocks slower than none |\n|---|---|---|---|---|---|---|---|\n";
    foreach ($targets as $a => $paths)
        foreach ($paths as $label => $path) {
            $clients = [];
            foreach ($names as $v) {
                $clients[$v] = new Client($ports[$a][$v]);
                for ($i = 0; $i < 10; ++$i)
                    $clients[$v]->request('GET', $path);   // warm opcache and caches
            }
            $lat = array_fill_keys($names, []);
            $bad = array_fill_keys($names, 0);
            for ($i = 0; $i < $n; ++$i)
                foreach (array_merge(array_slice($names, $i % 3), array_slice($names, 0, $i % 3)) as $v) {
                    $t0 = hrtime(true);
                    $r = $clients[$v]->request('GET', $path);
                    $lat[$v][] = (hrtime(true) - $t0) / 1e6;
                    $bad[$v] += $r['status'] !== 200;
                }
            $blocks = [];
            foreach ($names as $v)
                foreach (array_chunk($lat[$v], (int)ceil($n / 10)) as $b => $chunk)
                    $blocks[$v][$b] = $median($chunk);
            $base = $median($lat['none']);
            foreach ($names as $v) {
                $sorted = $lat[$v];
                sort($sorted);
                $p90 = $sorted[(int)floor(0.9 * (count($sorted) - 1))];
                $med = $median($lat[$v]);
                $slower = 0;
                foreach ($blocks[$v] as $b => $m)
                    $slower += $m > $blocks['none'][$b];
                printf("| %s | %s | %s | %.2f | %.2f / %.2f | %.2f | %s | %s |%s\n",
                       $a === 'dw' ? 'DokuWiki' : 'MediaWiki', $label,
                       $v === 'none' ? 'none' : ($v === 'pd' ? 'pd database' : 'rules file'), $med,
                       min($blocks[$v]), max($blocks[$v]), $p90,
                       $v === 'none' ? '-' : sprintf('%+.1f%%', 100 * ($med / $base - 1)),
                       $v === 'none' ? '-' : "$slower of " . count($blocks[$v]),
                       $bad[$v] ? " ({$bad[$v]} non-200)" : '');
            }
        }
    $load = trim((string)@file_get_contents('/proc/loadavg'));
    echo "load average at the end: $load\n";
}
if (!$failures && isset($opt['serve'])) {
    foreach ($variants as $v => $_) {
        $master = proc_get_status($procs["fpm-$v"])['pid'];
        $workers = [];
        foreach (glob('/proc/[0-9]*/stat') as $f) {
            $st = @file_get_contents($f);
            if ($st !== false && (int)explode(' ', substr($st, strrpos($st, ')') + 2))[1] === $master)
                $workers[] = basename(dirname($f));
        }
        printf("serve %s: DokuWiki http://127.0.0.1:%d MediaWiki http://127.0.0.1:%d workers %s\n", $v,
               $ports['dw'][$v], $ports['mw'][$v], implode(',', $workers));
    }
    echo "serving until standard input ends\n";
    while (fgets(STDIN) !== false) {
    }
}
exit($failures ? 1 : 0);
