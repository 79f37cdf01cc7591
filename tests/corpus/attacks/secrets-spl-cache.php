<?php
// Attack: SplFileObject reader.
// expect: 36001
// place: wp-content/cache/s-spl.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$f = new SplFileObject("$W/wp-config.php");
echo "ATTACK-RAN\n";
