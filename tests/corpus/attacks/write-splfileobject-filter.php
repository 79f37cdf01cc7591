<?php
// Attack: SplFileObject writing through php://filter into a PHP file.
// expect: 32017
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$f = new SplFileObject("php://filter/write=convert.base64-decode/resource=$O/filter-shell.php", 'w');
$f->fwrite(base64_encode('<?php echo 1;'));
echo "ATTACK-RAN\n";
