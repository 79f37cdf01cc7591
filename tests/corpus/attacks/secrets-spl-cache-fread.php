<?php
// Attack: script in DokuWiki's cache folder reads wp-config.php with SplFileObject. (A script in
// an upload folder never gets that far: the request to it is stopped by 37001, its include by
// 34003.)
// expect: 36001
// place: data/cache/spl-read.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$f = new SplFileObject("$W/wp-config.php");
echo strlen($f->fread(4096)) > 0 ? '' : 'empty';
echo "ATTACK-RAN\n";
